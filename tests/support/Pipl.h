// Filter resources (the PIPL) assembled byte by byte, little-endian, as a module file holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostapi/HostInterface.h"

namespace testsupport::pipl {

using Bytes = std::vector<std::uint8_t>;

// Collects bytes for a resource image, writing multi-byte values low byte first; every writer
// returns the same Out so calls chain. For example, u16(0x1234) appends 0x34 then 0x12, and u32 is
// two such halves, low half first.
struct Out {
    Bytes b;
    Out& u8(std::uint8_t v) { return b.push_back(v), *this; }
    Out& u16(std::uint16_t v) { return u8(std::uint8_t(v)).u8(std::uint8_t(v >> 8)); }
    Out& u32(std::uint32_t v) { return u16(std::uint16_t(v)).u16(std::uint16_t(v >> 16)); }
    Out& str(const std::string& s) { return b.insert(b.end(), s.begin(), s.end()), *this; }
    // A length byte, then the characters with no terminator.
    Out& pstr(const std::string& s) { return u8(std::uint8_t(s.size())).str(s); }
    Out& cstr(const std::string& s) { return str(s).u8(0); }
    Out& bytes(const Bytes& d) { return b.insert(b.end(), d.begin(), d.end()), *this; }
};

struct Prop {
    Prop(std::uint32_t k, Bytes d, std::uint32_t v = pi::fourCC("8BIM")) : key(k), data(std::move(d)), vendor(v) {}
    std::uint32_t key;
    Bytes data;
    std::uint32_t vendor;
    std::optional<std::int32_t> storedLength;  // default: padded length
};

// Writes a header (the word, the version, then the count, which is the number of props unless
// `count` is given), then each property as vendor, key, a zero word, its length, its data and zero
// padding.
inline Bytes pipl(const std::vector<Prop>& props, std::uint16_t word = 1, std::int32_t version = 0,
                  std::optional<std::int32_t> count = {}) {
    Out o;
    o.u16(word).u32(std::uint32_t(version)).u32(std::uint32_t(count.value_or(std::int32_t(props.size()))));
    for (const Prop& p : props) {
        // Rounds the data size up to a multiple of 4: 5 bytes gives 8, 8 stays 8, 0 stays 0.
        const std::size_t padded = (p.data.size() + 3) & ~std::size_t(3);
        // `storedLength` changes only the length written here; the data and padding written after
        // it still follow the real size.
        o.u32(p.vendor).u32(p.key).u32(0).u32(std::uint32_t(p.storedLength.value_or(std::int32_t(padded))));
        o.bytes(p.data);
        // Growing the buffer appends zero bytes, which serve as the padding.
        o.b.resize(o.b.size() + padded - p.data.size());
    }
    return o.b;
}

// The bare data of a property, with no property header.
inline Bytes u32le(std::uint32_t v) { return Out().u32(v).b; }
inline Bytes pstrData(const std::string& s) { return Out().pstr(s).b; }
inline Bytes cstrData(const std::string& s) { return Out().cstr(s).b; }

}  // namespace testsupport::pipl
