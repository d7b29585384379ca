/*
 * Allocates a RowStore's bytes aligned and frees them with the call that matches the allocator.
 * Stores of 2 MiB or more get 2 MiB alignment and a huge-page hint; smaller ones get 64-byte
 * alignment. BufferSlots cuts one store into equal slots and hands them out from a mutex-guarded
 * free list.
 */
#include "RowStore.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

#ifdef _WIN32
#include <malloc.h>
#else
#include <sys/mman.h>
#endif

#include "noctiva/host/Error.h"

namespace noctiva::host {

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kLine = 64;

std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

RowStore::RowStore(std::size_t bytes) {
    // A zero-byte store stays empty: data() is null and size() is 0.
    if (bytes == 0) return;
    // Small stores keep ordinary pages: a huge one would be resident whole.
    const std::size_t align = bytes >= kHugePage ? kHugePage : kLine;
    // For example, 3 MiB rounds up to 4 MiB, and 100 bytes rounds up to 128.
    const std::size_t size = roundUp(bytes, align);
#ifdef _WIN32
    void* p = _aligned_malloc(size, align);
    if (!p) throw MemoryShortage(size);
#else
    void* p = nullptr;
    if (::posix_memalign(&p, align, size) != 0) throw MemoryShortage(size);
#ifdef MADV_HUGEPAGE
    if (align == kHugePage) (void)::madvise(p, size, MADV_HUGEPAGE);  // advice: ordinary pages if refused
#endif
#endif
    data_.reset(static_cast<std::uint8_t*>(p));
    size_ = size;
}

void RowStore::Free::operator()(std::uint8_t* p) const noexcept {
#ifdef _WIN32
    _aligned_free(p);
#else
    std::free(p);
#endif
}

BufferSlots::BufferSlots(std::size_t count, std::size_t bytes)
    : bytes_(roundUp(std::max<std::size_t>(bytes, 1), kLine)), store_(count * bytes_) {
    // Slots are pushed in reverse, so the first take returns the slot at the store's start.
    for (std::size_t i = count; i-- > 0;) free_.push_back(store_.data() + i * bytes_);
}

std::uint8_t* BufferSlots::take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) throw std::logic_error("more buffers taken than there are");
    std::uint8_t* slot = free_.back();
    free_.pop_back();
    return slot;
}

void BufferSlots::give(std::uint8_t* slot) {
    // Giving back null does nothing.
    if (!slot) return;
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
}

}  // namespace noctiva::host
