// A lockable buffer of host memory: the storage of every pixel block that owns its pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "kernel/Exception.h"

namespace KERNEL {

class cHost;

// Raised when the host refuses memory (allocation or lock); caught at the module's entry.
class cMEMException : public VEK_STD::cMessageException {
public:
    using VEK_STD::cMessageException::cMessageException;
};

// The host that cMEM allocates from; the entry sets it at every dispatch.
void setMemoryHost(cHost* host);
cHost* memoryHost();

// Keeps the host buffers of released blocks for the blocks that follow: the general path makes and
// drops the same few tile-sized blocks for every tile, and a fresh host buffer costs the host's
// allocation and the first touch of every page. Buffers go back to the host that made them when the
// recycler is destroyed. A request gets the smallest kept buffer that holds it (a tile at the
// image's edge takes an inner tile's), its size raised to the buffer's; the contents of a served
// buffer are whatever its last block left (a block's fresh storage has no defined contents either).
class cMEMRecycler {
public:
    cMEMRecycler() = default;
    ~cMEMRecycler();
    cMEMRecycler(const cMEMRecycler&) = delete;
    cMEMRecycler& operator=(const cMEMRecycler&) = delete;

    void* take(cHost* host, uint32_t& size);               // null when none is kept; size: the buffer's
    bool keep(cHost* host, void* buffer, uint32_t size);  // false without a host: the caller frees it
    // The size of the largest blocks to come (a whole tile's): a fresh buffer for a request of at
    // least half of it gets that size, so that the first tiles, at the image's edge and smaller,
    // leave buffers the later ones can use (each fresh page costs the host's first touch).
    void expect(uint64_t bytes) { expected = uint32_t(std::min<uint64_t>(bytes, kMaxBytes)); }
    uint32_t freshSize(uint32_t size) const { return size >= expected / 2 && size < expected ? expected : size; }

private:
    struct cKept {
        cHost* host;
        void* buffer;
        uint32_t size;
    };
    // Four tile sizes (inner, edge column, edge row, corner) of about eight blocks each, at most
    // kMaxBytes in all.
    static constexpr int kCapacity = 40;
    static constexpr uint64_t kMaxBytes = uint64_t(48) << 20;
    uint64_t bytes = 0;
    uint32_t expected = 0;
    cKept kept[kCapacity] = {};
    int count = 0;
};

// The recycler new and released blocks use, or null (the default: every buffer comes from the host
// and goes back to it).
void setMemoryRecycler(cMEMRecycler* recycler);
cMEMRecycler* memoryRecycler();

// Sets the recycler for one scope (null: none) and restores the previous one.
class cMEMRecyclerScope {
public:
    explicit cMEMRecyclerScope(cMEMRecycler* recycler) : saved(memoryRecycler()) { setMemoryRecycler(recycler); }
    ~cMEMRecyclerScope() { setMemoryRecycler(saved); }
    cMEMRecyclerScope(const cMEMRecyclerScope&) = delete;
    cMEMRecyclerScope& operator=(const cMEMRecyclerScope&) = delete;

private:
    cMEMRecycler* saved;
};

class cMEM {
public:
    explicit cMEM(uint32_t size);
    virtual ~cMEM();
    cMEM(const cMEM&) = delete;
    cMEM& operator=(const cMEM&) = delete;

    // Returns null when already locked (a second lock is refused, not counted).
    void* Lock();
    void Unlock();
    bool IsLocked() const { return locked != 0; }
    uint32_t Size() const { return size; }

private:
    void* buffer = nullptr;  // host's buffer-id holder
    uint8_t locked = 0;
    uint32_t size = 0;
};

}  // namespace KERNEL
