/*
 * Encodes a PNG's image data. Each row gets the filter whose output has the smallest sum of signed
 * byte magnitudes, and rows are cut into bands that worker threads deflate with libdeflate.
 * PngDataWriter collects rows and starts a band each time enough have arrived. It writes finished
 * bands in row order as IDAT chunks, adding the zlib header and a combined Adler-32. Every band
 * but the last has its final-block bit cleared, which findDeflateEnd locates by walking the band's
 * blocks, and ends with an empty stored block so the bands join into one stream. unfilterPngRow
 * reverses a filter when reading.
 */
#include "PngEncoder.h"

#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace noctiva::host::detail {

namespace {

// The values are the filter type bytes written before each PNG row, 0 to 4.
enum Filter : std::uint8_t { None, Sub, Up, Average, Paeth };

inline std::uint8_t paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    // Picks whichever of left, above and upper left is nearest to a + b - c, with ties going to a,
    // then b. With a 10, b 20, c 15 the distances are pa 5, pb 5, pc 0, so c is chosen.
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filter's output byte for position i; a, b, c: left, above, upper left (0 outside the row).
inline std::uint8_t filtered(Filter f, int x, int a, int b, int c) {
    switch (f) {
        case Sub: return std::uint8_t(x - a);
        case Up: return std::uint8_t(x - b);
        case Average: return std::uint8_t(x - ((a + b) >> 1));
        case Paeth: return std::uint8_t(x - paethPredictor(a, b, c));
        default: return std::uint8_t(x);
    }
}

// A filtered byte's weight in the choice: its distance from 0 as a signed byte.
inline unsigned weight(std::uint8_t v) { return v < 128 ? v : 256u - v; }

#if defined(__SSE2__) || defined(_M_X64)
// |v| of each byte taken as signed (0x80 gives 128).
inline __m128i absBytes(__m128i v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }

// Paeth's predictor for 8 bytes widened to 16-bit lanes.
inline __m128i paethWords(__m128i a, __m128i b, __m128i c) {
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c), both = _mm_add_epi16(bc, ac);
    // Byte differences lie within -510 to 510, so 16-bit lanes hold them and max(x, -x) gives
    // their absolute value.
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(_mm_setzero_si128(), bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(_mm_setzero_si128(), ac));
    const __m128i pc = _mm_max_epi16(both, _mm_sub_epi16(_mm_setzero_si128(), both));
    // notA marks lanes where a loses and notB lanes where c beats b, which keeps the scalar
    // function's tie order.
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
    return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
}

inline __m128i paethBytes(__m128i a, __m128i b, __m128i c) {
    const __m128i z = _mm_setzero_si128();
    const __m128i low = paethWords(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z));
    const __m128i high = paethWords(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z));
    // Every result is one of the input bytes, so the saturating pack back to bytes is exact.
    return _mm_packus_epi16(low, high);
}

// floor((a + b) / 2) per byte: the rounding-up average less the lost low bit.
inline __m128i averageBytes(__m128i a, __m128i b) {
    // For a 3 and b 4, the rounding average is 4; subtracting the odd low bit 1 gives 3.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// The sums of the five filters' weights over row[from, to), from >= pixelBytes.
void addWeights(const std::uint8_t* row, const std::uint8_t* up, std::size_t from, std::size_t to, int pixelBytes,
                std::array<std::uint64_t, 5>& sums) {
    std::size_t i = from;
#if defined(__SSE2__) || defined(_M_X64)
    {
        const __m128i z = _mm_setzero_si128();
        __m128i s0 = z, s1 = z, s2 = z, s3 = z, s4 = z;
        // Loading at i - pixelBytes needs i >= pixelBytes, which is why the caller must pass from
        // >= pixelBytes.
        for (; i + 16 <= to; i += 16) {
            const __m128i x = load(row + i), a = load(row + i - pixelBytes), b = load(up + i),
                          c = load(up + i - pixelBytes);
            // Against zero, _mm_sad_epu8 sums the eight bytes of each half into a 64-bit lane;
            // here those bytes are the weights.
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(absBytes(x), z));
            s1 = _mm_add_epi64(s1, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, a)), z));
            s2 = _mm_add_epi64(s2, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, b)), z));
            s3 = _mm_add_epi64(s3, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, averageBytes(a, b))), z));
            s4 = _mm_add_epi64(s4, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, paethBytes(a, b, c))), z));
        }
        std::uint64_t lanes[2];
        for (auto [k, v] : {std::pair{0, s0}, {1, s1}, {2, s2}, {3, s3}, {4, s4}}) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
            // Each of the two lanes holds part of the filter's total.
            sums[std::size_t(k)] += lanes[0] + lanes[1];
        }
    }
#endif
    // Bytes left over after the last full 16, or every byte without SSE2, are weighed one at a
    // time.
    for (; i < to; ++i) {
        const int x = row[i], a = row[i - pixelBytes], b = up[i], c = up[i - pixelBytes];
        sums[0] += weight(std::uint8_t(x));
        sums[1] += weight(std::uint8_t(x - a));
        sums[2] += weight(std::uint8_t(x - b));
        sums[3] += weight(std::uint8_t(x - ((a + b) >> 1)));
        sums[4] += weight(std::uint8_t(x - paethPredictor(a, b, c)));
    }
}

template <Filter F>
void applyFilter(const std::uint8_t* row, const std::uint8_t* up, std::size_t rowBytes, std::size_t lead,
                 int pixelBytes, std::uint8_t* out) {
    // The first pixel's bytes have no left neighbour, so they are filtered with a = c = 0.
    for (std::size_t i = 0; i < lead; ++i) out[i] = filtered(F, row[i], 0, up[i], 0);
    std::size_t i = lead;
#if defined(__SSE2__) || defined(_M_X64)
    // The compiler vectorises the others; Paeth's choice it leaves scalar.
    if constexpr (F == Paeth)
        for (; i + 16 <= rowBytes; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_sub_epi8(load(row + i), paethBytes(load(row + i - pixelBytes), load(up + i),
                                                                    load(up + i - pixelBytes))));
#endif
    // Covers whatever the vector loop left, and every byte for the other filters.
    for (; i < rowBytes; ++i)
        out[i] = filtered(F, row[i], row[i - pixelBytes], up[i], up[i - pixelBytes]);
}

// Reads a raw deflate stream's bits, least significant first; past the end it reads zeros and
// counts them, so a walk that ran over shows as `overrun`.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // At least 56 bits in the buffer afterwards (zeros past the end).
    void refill() {
        if (at_ + 8 <= size_) {
            std::uint64_t word;
            std::memcpy(&word, data_ + at_, 8);
            if constexpr (std::endian::native == std::endian::big) word = byteswap64(word);
            // Bits above count_ already hold the stream bits that follow, so ORing the same bytes
            // in again at the same place leaves them unchanged.
            buffer_ |= word << count_;
            // Only the whole bytes that fit count as taken. With count_ 10, six bytes are consumed
            // and count_ becomes 58; with count_ 0, seven bytes are consumed and count_ becomes
            // 56.
            at_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        // A broken stream read as endless zeros could loop for ever: stop well past the end.
        if (at_ > size_ + 16) throw std::runtime_error("compressed band does not inflate");
        // Near the end, bytes come in one at a time. Past the end only the count grows, so the
        // missing bytes read as zeros.
        while (count_ <= 56) {
            if (at_ < size_) buffer_ |= std::uint64_t(data_[at_]) << count_;
            ++at_;
            count_ += 8;
        }
    }
    void seekToByte(std::size_t at) {
        // Drops any buffered bits, so reading restarts at the whole byte at.
        at_ = at;
        buffer_ = 0;
        count_ = 0;
    }
    // At least 48 bits: a length and distance symbol with their extra bits.
    void ensure() {
        if (count_ < 48) refill();
    }
    std::uint32_t peek(int n) const { return std::uint32_t(buffer_ & ((std::uint64_t(1) << n) - 1)); }
    void drop(int n) {
        buffer_ >>= n;
        count_ -= unsigned(n);
    }
    std::uint32_t take(int n) {
        const std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    // Bits consumed from the start.
    std::uint64_t position() const { return std::uint64_t(at_) * 8 - count_; }
    // True once more bits have been taken than the data holds, that is, once zero padding from
    // past the end has been used.
    bool overrun() const { return position() > std::uint64_t(size_) * 8; }

private:
    static std::uint64_t byteswap64(std::uint64_t v) {
        std::uint64_t r = 0;
        // Reverses the byte order so that the first byte in memory lands in the low bits.
        for (int i = 0; i < 8; ++i) r = r << 8 | ((v >> (8 * i)) & 0xFF);
        return r;
    }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// A canonical Huffman code: codes up to kFastBits long from one table look-up, longer ones
// (rare) bit by bit through the counts per length.
class HuffmanCode {
public:
    static constexpr int kFastBits = 11;

    // Lengths run from 0 to 15, and symbols must not exceed 288, the size of sorted_.
    void build(const std::uint8_t* lengths, int symbols) {
        counts_.fill(0);
        for (int s = 0; s < symbols; ++s) ++counts_[lengths[s]];
        // Length 0 marks an unused symbol, which gets no code.
        counts_[0] = 0;
        std::array<int, 16> offsets{};
        // offsets[len] is where symbols of that length start in sorted_. sorted_ thus ends up
        // ordered by length and then by symbol, the order in which canonical codes are assigned.
        for (int len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + counts_[len];
        for (int s = 0; s < symbols; ++s)
            if (lengths[s]) sorted_[offsets[lengths[s]]++] = std::uint16_t(s);
        fast_.fill(0);
        unsigned code = 0;
        int index = 0;
        for (int len = 1; len <= kFastBits; ++len) {
            for (int k = 0; k < counts_[len]; ++k, ++code) {
                // Codes are sent first bit first: the table is indexed by the reversed code.
                unsigned reversed = 0;
                for (int bit = 0; bit < len; ++bit) reversed |= ((code >> bit) & 1u) << (len - 1 - bit);
                // An entry is symbol << 4 | length. Length is at least 1, so a zero entry means no
                // code of up to kFastBits bits matches.
                const std::uint16_t entry = std::uint16_t(sorted_[index + k] << 4 | len);
                // A code of length len fills every slot whose low len bits equal it; a 3-bit code
                // fills 256 of the 2048 slots.
                for (unsigned fill = reversed; fill < (1u << kFastBits); fill += 1u << len) fast_[fill] = entry;
            }
            index += counts_[len];
            code <<= 1;
        }
    }

    // The next symbol, or -1 where the bits are no code.
    int decode(BitReader& in) const {
        const std::uint16_t entry = fast_[in.peek(kFastBits)];
        if (entry) {
            in.drop(entry & 15);
            return entry >> 4;
        }
        // For longer codes, code grows one bit at a time and first is the first code of the
        // current length. Any code below first + count belongs to this length.
        int code = 0, first = 0, index = 0;
        // Needs at least 15 buffered bits, which callers supply through refill or ensure.
        const std::uint32_t bits = in.peek(15);
        for (int len = 1; len <= 15; ++len) {
            code |= int((bits >> (len - 1)) & 1);
            const int count = counts_[len];
            if (code - first < count) {
                in.drop(len);
                return sorted_[index + code - first];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<int, 16> counts_{};
    std::array<std::uint16_t, 288> sorted_{};
    std::array<std::uint16_t, 1 << kFastBits> fast_{};
};

[[noreturn]] void walkFailed() { throw std::runtime_error("compressed band does not inflate"); }

// Reads the code lengths of a dynamic block's header into the two codes.
void readDynamicCodes(BitReader& in, HuffmanCode& literals, HuffmanCode& distances) {
    in.refill();
    // The counts of literal/length codes, distance codes and code-length codes, each sent less its
    // minimum.
    const int literalCount = int(in.take(5)) + 257, distanceCount = int(in.take(5)) + 1,
              lengthCodes = int(in.take(4)) + 4;
    // The order in which deflate sends the lengths of the 19 code-length symbols.
    static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> codeLengths{};
    for (int i = 0; i < lengthCodes; ++i) {
        in.refill();  // up to 57 bits: more than one refill holds
        codeLengths[order[i]] = std::uint8_t(in.take(3));
    }
    HuffmanCode lengthCode;
    lengthCode.build(codeLengths.data(), 19);
    // Room for up to 288 literal and 32 distance lengths.
    std::array<std::uint8_t, 320> lengths{};
    for (int i = 0; i < literalCount + distanceCount;) {
        in.refill();
        // One code-length symbol takes at most 7 bits plus 7 extra bits, which fits within one
        // refill.
        const int symbol = lengthCode.decode(in);
        if (symbol < 0) walkFailed();
        if (symbol < 16) {
            lengths[std::size_t(i++)] = std::uint8_t(symbol);
            continue;
        }
        int repeat = 0;
        std::uint8_t value = 0;
        // Symbol 16 repeats the previous length 3 to 6 times; 17 gives 3 to 10 zeros, and 18 gives
        // 11 to 138.
        if (symbol == 16) {
            if (i == 0) walkFailed();
            value = lengths[std::size_t(i - 1)];
            repeat = 3 + int(in.take(2));
        } else {
            repeat = symbol == 17 ? 3 + int(in.take(3)) : 11 + int(in.take(7));
        }
        // A run may cross from the literal lengths into the distance lengths, but not past their
        // end.
        if (i + repeat > literalCount + distanceCount) walkFailed();
        while (repeat--) lengths[std::size_t(i++)] = value;
    }
    literals.build(lengths.data(), literalCount);
    distances.build(lengths.data() + literalCount, distanceCount);
}

}  // namespace

// Walks a raw deflate stream without producing output, only decoding symbols and skipping extra
// bits. It finds where the final block begins and how many bits pad the last byte, and throws
// std::runtime_error on anything it cannot decode.
DeflateEnd findDeflateEnd(const std::uint8_t* data, std::size_t size) {
    // Extra bits after length symbols 257 to 285, and after distance symbols 0 to 29.
    static constexpr std::uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::uint8_t distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,
                                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    BitReader in(data, size);
    auto literals = std::make_unique<HuffmanCode>(), distances = std::make_unique<HuffmanCode>();
    DeflateEnd end;
    for (bool last = false; !last;) {
        in.refill();
        // Reset for each block, so after the loop it holds the bit position of the final block's
        // header.
        end.lastBlockBit = in.position();
        last = in.take(1) != 0;
        const std::uint32_t type = in.take(2);
        if (type == 0) {
            // A stored block skips to the next byte boundary, then reads its length and that
            // length's one's complement.
            in.drop(int(in.position() % 8 ? 8 - in.position() % 8 : 0));
            in.refill();
            const std::uint32_t length = in.take(16), check = in.take(16);
            if ((length ^ 0xFFFF) != check) walkFailed();
            // Skip the stored bytes: the buffer then holds nothing of them.
            const std::uint64_t next = in.position() + std::uint64_t(length) * 8;
            if (next > std::uint64_t(size) * 8) walkFailed();
            in.seekToByte(std::size_t(next / 8));
            continue;
        }
        if (type == 1) {
            std::array<std::uint8_t, 320> lengths{};
            // The fixed code: literal lengths 8, 9, 7 and 8 by range, and 5-bit distance codes.
            std::fill(lengths.begin(), lengths.begin() + 144, 8);
            std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
            std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
            std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
            std::fill(lengths.begin() + 288, lengths.begin() + 320, 5);
            literals->build(lengths.data(), 288);
            distances->build(lengths.data() + 288, 30);
        } else if (type == 2) {
            readDynamicCodes(in, *literals, *distances);
        } else {
            walkFailed();
        }
        for (;;) {
            // One symbol takes at most 15 + 5 + 15 + 13 bits: 48.
            in.ensure();
            const int symbol = literals->decode(in);
            // Literal bytes carry no extra bits, so nothing more is needed.
            if (symbol < 256) {
                if (symbol < 0) walkFailed();
                continue;
            }
            if (symbol == 256) break;
            if (symbol > 285) walkFailed();
            // Only the bits are skipped; distances are never checked against earlier data, because
            // nothing is decoded.
            in.drop(lengthExtra[symbol - 257]);
            const int distance = distances->decode(in);
            // Deflate does not use distance symbols 30 and 31.
            if (distance < 0 || distance > 29) walkFailed();
            in.drop(distanceExtra[distance]);
        }
        // Reading past the data means the stream was cut short.
        if (in.overrun()) walkFailed();
    }
    const std::uint64_t bits = std::uint64_t(size) * 8, at = in.position();
    // The stream must end within the last byte. With 100 bytes (800 bits) and the end at bit 795,
    // paddingBits is 5.
    if (at > bits || bits - at > 7) walkFailed();
    end.paddingBits = int(bits - at);
    return end;
}

namespace {

// `band` brings the raw rows (after the row above, if any) and buffers to reuse.
PngDataWriter::Band compressBand(PngDataWriter::Band band, bool hasPrevious, std::size_t rowBytes, int pixelBytes,
                                 int level, bool last) {
    const std::vector<std::uint8_t>& raw = band.raw;
    // raw holds the optional row above, followed by this band's rows.
    const std::size_t rows = raw.size() / rowBytes - (hasPrevious ? 1 : 0);
    const std::uint8_t* first = raw.data() + (hasPrevious ? rowBytes : 0);
    std::vector<std::uint8_t>& filteredRows = band.filtered;
    filteredRows.resize(rows * (rowBytes + 1));
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = first + y * rowBytes;
        // The image's very first row has no row above; a later band's first row uses the
        // carried-over row.
        filterPngRow(row, y > 0 || hasPrevious ? row - rowBytes : nullptr, rowBytes, pixelBytes,
                     filteredRows.data() + y * (rowBytes + 1));
    }
    band.filteredBytes = filteredRows.size();
    // The Adler-32 of this band alone; writeBand combines it with the earlier bands' checksums.
    band.adler = libdeflate_adler32(1, filteredRows.data(), filteredRows.size());
    // A recycled compressor travels with the band; otherwise a new one is made for level.
    if (!band.compressor) band.compressor.reset(libdeflate_alloc_compressor(level));
    libdeflate_compressor* compressor = band.compressor.get();
    if (!compressor) throw std::bad_alloc();
    // Room for the join marker appended below.
    band.deflated.resize(libdeflate_deflate_compress_bound(compressor, filteredRows.size()) + 5);
    const std::size_t size = libdeflate_deflate_compress(compressor, filteredRows.data(), filteredRows.size(),
                                                         band.deflated.data(), band.deflated.size());
    if (size == 0) throw std::runtime_error("deflate output over its bound");
    band.deflated.resize(size);
    if (!last) {
        // libdeflate ends every stream with a final block: clear that block's final bit, and end
        // the band on a byte boundary with an empty stored block (as a zlib sync flush does), so
        // the next band's blocks follow it.
        const DeflateEnd end = findDeflateEnd(band.deflated.data(), band.deflated.size());
        // Clears the final-block bit at bit lastBlockBit % 8 of its byte.
        band.deflated[end.lastBlockBit / 8] &= std::uint8_t(~(1u << (end.lastBlockBit % 8)));
        // The stored block's three header bits are 0: they fit in the padding if it has three.
        if (end.paddingBits < 3) band.deflated.push_back(0);
        // The empty stored block's length 0 and its complement.
        for (std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) band.deflated.push_back(b);
    }
    return band;
}

}  // namespace

bool unfilterPngRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* previous, std::size_t rowBytes,
                    int pixelBytes) {
    // Filter bytes above 4 return false and leave the row unchanged.
    if (filter > Paeth) return false;
    // lead is one pixel's bytes, the distance to the left neighbour, capped at the row length.
    const std::size_t lead = std::min<std::size_t>(std::size_t(pixelBytes), rowBytes);
    // The first row has a row of zeros above it: up is then none, average and Paeth take the left.
    const auto above = [previous](std::size_t i) { return previous ? int(previous[i]) : 0; };
    switch (Filter(filter)) {
        case None: break;
        case Sub:
            // Works in place from left to right, so row[i - lead] is already unfiltered when it is
            // read.
            for (std::size_t i = lead; i < rowBytes; ++i) row[i] = std::uint8_t(row[i] + row[i - lead]);
            break;
        case Up:
            if (previous)
                for (std::size_t i = 0; i < rowBytes; ++i) row[i] = std::uint8_t(row[i] + previous[i]);
            break;
        case Average:
            for (std::size_t i = 0; i < lead; ++i) row[i] = std::uint8_t(row[i] + (above(i) >> 1));
            for (std::size_t i = lead; i < rowBytes; ++i)
                row[i] = std::uint8_t(row[i] + ((int(row[i - lead]) + above(i)) >> 1));
            break;
        case Paeth:
            // With no left or upper-left byte, Paeth predicts the byte above: for b 7 the
            // distances are pa 7, pb 0, pc 7, so b is picked.
            for (std::size_t i = 0; i < lead; ++i) row[i] = std::uint8_t(row[i] + paethPredictor(0, above(i), 0));
            for (std::size_t i = lead; i < rowBytes; ++i)
                row[i] = std::uint8_t(row[i] + paethPredictor(row[i - lead], above(i), above(i - lead)));
            break;
    }
    return true;
}

void filterPngRow(const std::uint8_t* row, const std::uint8_t* previous, std::size_t rowBytes, int pixelBytes,
                  std::uint8_t* out) {
    const std::size_t lead = std::min<std::size_t>(std::size_t(pixelBytes), rowBytes);
    // The first row is filtered against a row of zeros (up and Paeth then equal none and sub).
    std::vector<std::uint8_t> zeroRow;
    if (!previous) {
        zeroRow.assign(rowBytes, 0);
        previous = zeroRow.data();
    }
    // The first pixel has no left neighbour: its bytes count with a = c = 0.
    std::array<std::uint64_t, 5> sums{};
    for (std::size_t i = 0; i < lead; ++i)
        for (int f = None; f <= Paeth; ++f) sums[f] += weight(filtered(Filter(f), row[i], 0, previous[i], 0));
    addWeights(row, previous, lead, rowBytes, pixelBytes, sums);
    Filter best = None;
    for (int f = Sub; f <= Paeth; ++f)
        if (sums[f] < sums[best]) best = Filter(f);
    // The output is the filter type byte followed by rowBytes filtered bytes.
    out[0] = best;
    switch (best) {
        case None: std::memcpy(out + 1, row, rowBytes); break;
        case Sub: applyFilter<Sub>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
        case Up: applyFilter<Up>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
        case Average: applyFilter<Average>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
        case Paeth: applyFilter<Paeth>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
    }
}

PngDataWriter::PngDataWriter(std::size_t rowBytes, int pixelBytes, int level, unsigned threads, Sink sink,
                             std::size_t bandBytes)
    : rowBytes_(rowBytes),
      pixelBytes_(pixelBytes),
      level_(level),
      threads_(std::max(1u, threads)),
      sink_(std::move(sink)),
      bandRows_(std::max<std::size_t>(1, bandBytes / std::max<std::size_t>(1, rowBytes))) {
    // One extra row makes room for the row above carried over from the previous band.
    pending_.reserve((bandRows_ + 1) * rowBytes_);
}

PngDataWriter::~PngDataWriter() {
    // A writer destroyed before finish waits for its running bands and writes none of them.
    for (auto& job : inFlight_)
        if (job.valid()) job.wait();
}

void PngDataWriter::addRows(const std::uint8_t* rows, std::size_t count) {
    while (count > 0) {
        // Takes rows only up to what fills the current band. pending_ may already begin with the
        // carried-over row, which pendingRows_ does not count.
        const std::size_t take = std::min(count, bandRows_ - pendingRows_);
        pending_.insert(pending_.end(), rows, rows + take * rowBytes_);
        pendingRows_ += take;
        rows += take * rowBytes_;
        count -= take;
        if (pendingRows_ == bandRows_) startBand(false);
    }
}

void PngDataWriter::startBand(bool last) {
    // At most threads_ bands run at once. When that many are running, the oldest is awaited and
    // written first, which keeps output in row order and bounds memory.
    if (inFlight_.size() >= threads_) {
        Band done = inFlight_.front().get();
        inFlight_.pop_front();
        writeBand(std::move(done), false);
    }
    std::vector<std::uint8_t> next = spareBuffer();
    // The band's last row is the next band's row above.
    if (pendingRows_ > 0) next.assign(pending_.end() - std::ptrdiff_t(rowBytes_), pending_.end());
    Band job;
    job.raw = std::move(pending_);
    job.filtered = spareBuffer();
    job.deflated = spareBuffer();
    if (!spareCompressors_.empty()) {
        job.compressor = std::move(spareCompressors_.back());
        spareCompressors_.pop_back();
    }
    const bool hasPrevious = havePrevious_;
    // Once a band has had rows, every later band has a row above.
    havePrevious_ = havePrevious_ || pendingRows_ > 0;
    // compressBand takes the band by value and returns it, buffers included, so they can be
    // reused.
    inFlight_.push_back(std::async(std::launch::async, compressBand, std::move(job), hasPrevious, rowBytes_,
                                   pixelBytes_, level_, last));
    pending_ = std::move(next);
    pendingRows_ = 0;
}

void PngDataWriter::finish() {
    // Calling finish a second time does nothing.
    if (finished_) return;
    // The last band may hold no rows; rows then computes to 0, and the band is still compressed
    // and written as the last.
    startBand(true);
    while (!inFlight_.empty()) {
        Band done = inFlight_.front().get();
        inFlight_.pop_front();
        // Only the band written when nothing else is in flight counts as last, so only it gets the
        // checksum.
        writeBand(std::move(done), inFlight_.empty());
    }
    finished_ = true;
}

void PngDataWriter::writeBand(Band band, bool last) {
    std::vector<std::uint8_t>& data = band.deflated;
    if (!headerWritten_) {
        // zlib header: deflate with a 32 KiB window, no dictionary, the level's class; the check
        // bits make the pair a multiple of 31.
        const std::uint8_t flags = level_ < 2 ? 0x01 : level_ < 6 ? 0x5E : level_ == 6 ? 0x9C : 0xDA;
        // Only the first band written gets the two-byte zlib header, placed in front of its
        // deflate data.
        data.insert(data.begin(), {0x78, flags});
        headerWritten_ = true;
    }
    // adler32_combine joins the running checksum with this band's, given the band's filtered
    // length.
    adler_ = std::uint32_t(adler32_combine(adler_, band.adler, z_off_t(band.filteredBytes)));
    if (last)
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(std::uint8_t(adler_ >> shift));
    writeChunk(data.data(), data.size());
    // Buffers are cleared and kept for later bands, and so is the compressor.
    for (std::vector<std::uint8_t>* buffer : {&band.raw, &band.filtered, &band.deflated}) {
        buffer->clear();
        spare_.push_back(std::move(*buffer));
    }
    if (band.compressor) spareCompressors_.push_back(std::move(band.compressor));
}

void PngDataWriter::CompressorFree::operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }

// Returns a recycled buffer if there is one, otherwise a new empty one.
std::vector<std::uint8_t> PngDataWriter::spareBuffer() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void PngDataWriter::writeChunk(const std::uint8_t* data, std::size_t size) {
    // Length, type, data and CRC make 12 bytes beyond the data.
    chunk_.resize(size + 12);
    const auto be32 = [](std::uint8_t* p, std::uint32_t v) {
        p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
    };
    be32(chunk_.data(), std::uint32_t(size));
    std::memcpy(chunk_.data() + 4, "IDAT", 4);
    if (size) std::memcpy(chunk_.data() + 8, data, size);
    // The CRC covers the type and data, not the length.
    be32(chunk_.data() + 8 + size, std::uint32_t(libdeflate_crc32(0, chunk_.data() + 4, size + 4)));
    sink_(chunk_.data(), chunk_.size());
}

}  // namespace noctiva::host::detail
