/*
 * Serves relocatable handles and lockable buffers for a loaded module. A handle is the address of
 * a separately allocated char* master pointer that points at the data. Resize and relocation swap
 * the data and rewrite *master, so the handle value never changes while raw pointers taken earlier
 * go stale. BufferPool keys each buffer by its Buffer object's address and keeps liveBytes_ in
 * step with allocate, release and releaseAll, checking it against the optional cap. Both classes
 * count calls so tests can fail the N-th one.
 */
#include "Memory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace noctiva::host {

namespace {
// Zero-sized requests still get a real address: callers test the address for failure.
std::unique_ptr<char[]> freshStorage(std::size_t size, bool fill = true) {
    // A zero-size request allocates one byte, so a null result means only that nothing could be
    // had. The fill covers all n bytes.
    const std::size_t n = std::max<std::size_t>(size, 1);
    std::unique_ptr<char[]> p(new (std::nothrow) char[n]);
    if (p && fill) std::memset(p.get(), kFreshFill, n);
    return p;
}

// Space reported by BufferPool::space when no cap is set: 2^30 bytes.
constexpr std::int64_t kUncappedSpace = std::int64_t(1) << 30;
}  // namespace

// Failure counting is 1-based: with failAllocationAt 3 the module's third request returns null. At
// 0 it never fires, because the counter is already 1 after its first increment.
pi::Handle HandleTable::allocate(std::int32_t size, bool hostOwned) {
    // The failure switch targets the module's requests, not the host's own descriptors.
    if (!hostOwned && ++allocations == failAllocationAt) return nullptr;
    if (size < 0) return nullptr;
    Entry e;
    e.data = freshStorage(std::size_t(size));
    // This heap cell is the handle itself, so it must outlive every data swap until the entry is
    // erased.
    e.master.reset(new (std::nothrow) char*(nullptr));
    if (!e.data || !e.master) return nullptr;
    *e.master = e.data.get();
    e.size = std::size_t(size);
    e.hostOwned = hostOwned;
    pi::Handle h = e.master.get();
    entries_.emplace(h, std::move(e));
    return h;
}

bool HandleTable::dispose(pi::Handle h) { return entries_.erase(h) != 0; }

std::int32_t HandleTable::size(pi::Handle h) const {
    auto it = entries_.find(h);
    // An unknown handle reads as size 0.
    return it == entries_.end() ? 0 : std::int32_t(it->second.size);
}

pi::OSErr HandleTable::resize(pi::Handle h, std::int32_t newSize) {
    auto it = entries_.find(h);
    if (it == entries_.end()) return pi::nilHandleErr;
    if (newSize < 0) return pi::paramErr;
    // Storage is always replaced, even when shrinking, so *master changes and earlier lock
    // pointers go stale. Growing from 10 to 16 copies 10 bytes and leaves the other 6 at
    // kFreshFill.
    auto data = freshStorage(std::size_t(newSize));
    if (!data) return pi::memFullErr;
    Entry& e = it->second;
    std::memcpy(data.get(), e.data.get(), std::min(e.size, std::size_t(newSize)));
    e.data = std::move(data);
    e.size = std::size_t(newSize);
    *e.master = e.data.get();
    return pi::noErr;
}

// Locked entries are skipped by relocateUnlocked, but resize still moves them.
pi::Ptr HandleTable::lock(pi::Handle h) {
    auto it = entries_.find(h);
    if (it == entries_.end()) return nullptr;
    it->second.locked = true;
    return *it->second.master;
}

bool HandleTable::unlock(pi::Handle h) {
    auto it = entries_.find(h);
    if (it == entries_.end()) return false;
    it->second.locked = false;  // not reference-counted
    return true;
}

void HandleTable::setHostOwned(pi::Handle h) {
    auto it = entries_.find(h);
    if (it != entries_.end()) it->second.hostOwned = true;
}

// Clearing first frees the storage poisoned by the previous call, so each poisoned block survives
// exactly one round.
long HandleTable::relocateUnlocked() {
    quarantine_.clear();
    long moved = 0;
    for (auto& [h, e] : entries_) {
        if (e.locked) continue;
        auto data = freshStorage(e.size);
        if (!data) continue;  // no room to move: staying put is always allowed
        std::memcpy(data.get(), e.data.get(), e.size);
        // Uses max(size, 1) because a zero-size entry still owns the one byte freshStorage gave
        // it.
        std::memset(e.data.get(), kMovedFill, std::max<std::size_t>(e.size, 1));
        quarantine_.push_back(std::move(e.data));
        e.data = std::move(data);
        *e.master = e.data.get();
        ++moved;
    }
    return moved;
}

int HandleTable::moduleOwnedCount() const {
    return int(std::count_if(entries_.begin(), entries_.end(), [](const auto& kv) { return !kv.second.hostOwned; }));
}

std::size_t HandleTable::moduleOwnedBytes() const {
    std::size_t bytes = 0;
    for (const auto& [h, e] : entries_)
        if (!e.hostOwned) bytes += e.size;
    return bytes;
}

// Host-owned handles are freed too.
void HandleTable::releaseAll() {
    entries_.clear();
    quarantine_.clear();
}

// *id is nulled before any check, so every failure leaves it null. The call counter advances even
// for a negative size.
pi::OSErr BufferPool::allocate(std::int64_t size, pi::BufferID* id) {
    if (!id) return pi::paramErr;
    *id = nullptr;
    ++allocations;
    if (size < 0) return pi::paramErr;
    if (failAllocationAt > 0 && allocations == failAllocationAt) return pi::memFullErr;
    const auto bytes = std::uint64_t(size);
    // The first test keeps the unsigned subtraction from wrapping. With cap 100 and 60 live, a
    // 40-byte request passes and 41 fails.
    if (cap && (liveBytes_ > *cap || bytes > *cap - liveBytes_)) return pi::memFullErr;
    auto buffer = std::make_unique<Buffer>();
    buffer->data = freshStorage(std::size_t(bytes), poison);
    if (!buffer->data) return pi::memFullErr;
    buffer->size = std::size_t(bytes);
    // The Buffer sits behind a unique_ptr, so its address, and thus the key, stays fixed when the
    // map rehashes.
    auto key = reinterpret_cast<pi::BufferID>(buffer.get());
    liveBytes_ += buffer->size;
    buffers_.emplace(key, std::move(buffer));
    *id = key;
    return pi::noErr;
}

pi::Ptr BufferPool::lock(pi::BufferID id) {
    ++locks;
    // The lock counter advances for unknown ids too, and the failure switch counts those calls.
    if (failLockAt > 0 && locks == failLockAt) return nullptr;
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return nullptr;
    ++it->second->lockCount;
    return it->second->data.get();
}

bool BufferPool::unlock(pi::BufferID id) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return false;
    // The count never drops below zero. release ignores it and frees locked buffers.
    if (it->second->lockCount > 0) --it->second->lockCount;
    return true;
}

bool BufferPool::release(pi::BufferID id) {
    auto it = buffers_.find(id);
    if (it == buffers_.end()) return false;
    liveBytes_ -= it->second->size;
    buffers_.erase(it);
    return true;
}

std::int64_t BufferPool::space() const {
    if (!cap) return kUncappedSpace;
    // Reports 0 rather than going negative when live bytes exceed the cap, for example after the
    // cap was lowered.
    return *cap > liveBytes_ ? std::int64_t(*cap - liveBytes_) : 0;
}

void BufferPool::releaseAll() {
    buffers_.clear();
    liveBytes_ = 0;
}

}  // namespace noctiva::host
