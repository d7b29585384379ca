/*
 * Manages host memory for pixel storage through three process-wide pointers: the host that cMEM
 * allocates from, a conversion host and an optional recycler. A cMEM asks the recycler for a kept
 * buffer of the memory host first. If none fits, it asks the host for a fresh one. On destruction
 * it offers the buffer back to the recycler, and the host frees it when the recycler refuses. The
 * recycler holds its buffers oldest first and evicts from the front.
 */
#include "kernel/Memory/MEM.h"

#include "kernel/Host.h"

namespace KERNEL {

namespace {
cHost* g_memoryHost = nullptr;
cHost* g_conversionHost = nullptr;
cMEMRecycler* g_recycler = nullptr;
}  // namespace

void setMemoryRecycler(cMEMRecycler* recycler) { g_recycler = recycler; }
cMEMRecycler* memoryRecycler() { return g_recycler; }

cMEMRecycler::~cMEMRecycler() {
    for (int i = 0; i < count; ++i) kept[i].host->FreeBuffer(kept[i].buffer);
    if (g_recycler == this) g_recycler = nullptr;
}

// Scans newest to oldest with a strict comparison, so among equal fits the most recent wins. With
// kept sizes 100, 200, 200 and a request of 150, index 2 is served, size becomes 200, and the
// later entries shift down to keep the oldest-first order.
void* cMEMRecycler::take(cHost* host, uint32_t& size) {
    // The smallest kept buffer that holds `size`, the most recent of those.
    int best = -1;
    for (int i = count - 1; i >= 0; --i)
        if (kept[i].host == host && kept[i].size >= size && (best < 0 || kept[i].size < kept[best].size)) best = i;
    if (best < 0) return nullptr;
    void* buffer = kept[best].buffer;
    size = kept[best].size;
    bytes -= size;
    for (int j = best + 1; j < count; ++j) kept[j - 1] = kept[j];
    --count;
    return buffer;
}

bool cMEMRecycler::keep(cHost* host, void* buffer, uint32_t size) {
    if (host == nullptr || size > kMaxBytes) return false;
    // Tiles at the image's edges have other sizes: the oldest buffers make room.
    while (count == kCapacity || bytes + size > kMaxBytes) {
        kept[0].host->FreeBuffer(kept[0].buffer);
        bytes -= kept[0].size;
        for (int i = 1; i < count; ++i) kept[i - 1] = kept[i];
        --count;
    }
    kept[count++] = {host, buffer, size};
    bytes += size;
    return true;
}

void setMemoryHost(cHost* host) { g_memoryHost = host; }
cHost* memoryHost() { return g_memoryHost; }
void setConversionHost(cHost* host) { g_conversionHost = host; }
cHost* conversionHost() { return g_conversionHost; }

cMEM::cMEM(uint32_t bytes) : size(bytes) {
    if (g_recycler != nullptr && g_memoryHost != nullptr) {
        // take and freshSize may raise size, so Size() reports the buffer's real capacity, not the
        // request.
        buffer = g_recycler->take(g_memoryHost, size);
        if (buffer == nullptr) size = g_recycler->freshSize(size);
    }
    if (buffer == nullptr) buffer = g_memoryHost ? g_memoryHost->AllocateBuffer(size) : nullptr;
    if (buffer == nullptr) throw cMEMException("could not allocate mem handle", 18, "kernel/Memory");
}

cMEM::~cMEM() {
    Unlock();
    if (buffer != nullptr) {
        if (g_recycler == nullptr || !g_recycler->keep(g_memoryHost, buffer, size)) g_memoryHost->FreeBuffer(buffer);
        buffer = nullptr;
    }
}

void* cMEM::Lock() {
    if (locked) return nullptr;
    void* address = g_memoryHost->LockBuffer(buffer);
    locked = 1;
    // locked is already set here, so the destructor's Unlock still releases the host lock after
    // this throws.
    if (address == nullptr && size != 0) throw cMEMException("could not lock handle", 60, "kernel/Memory");
    return address;
}

void cMEM::Unlock() {
    if (buffer != nullptr && locked) {
        locked = 0;
        g_memoryHost->UnlockBuffer(buffer);
    }
}

}  // namespace KERNEL
