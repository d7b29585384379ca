// What the block operations may use while a tile goes through the chain: whether their fast paths
// are on (NOCTIVA_REFERENCE=1 keeps every operation on its general code, the reference the fast
// paths are tested against) and the action's worker pool, shared by row bands.
//
// Module-wide state like the rest of the kernel's: the host calls from one thread, and an action
// sets it for the duration of one tile.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernel/WorkerPool.h"

namespace KERNEL::ops {

struct cFastPaths {
    bool enabled = true;
    cWorkerPool* pool = nullptr;  // null: everything on the calling thread
};

cFastPaths& fastPaths();
inline bool fastEnabled() { return fastPaths().enabled; }

// Sets the context for one scope and restores the previous one, also when an exception passes.
class cFastPathScope {
public:
    cFastPathScope(bool enabled, cWorkerPool* pool) : saved(fastPaths()) { fastPaths() = {enabled, pool}; }
    ~cFastPathScope() { fastPaths() = saved; }
    cFastPathScope(const cFastPathScope&) = delete;
    cFastPathScope& operator=(const cFastPathScope&) = delete;

private:
    cFastPaths saved;
};

// Threads that may share an operation's work.
inline int fastThreads() {
    const cFastPaths& f = fastPaths();
    return f.pool != nullptr ? f.pool->Threads() : 1;
}

// Below this much work (samples touched) waking a worker costs more than it saves.
constexpr int64_t kMinParallelWork = 20000;

// body(part, begin, end) over grains of [0, count) on the pool, or on this thread alone when there
// is no pool or too little work to pay for waking one. Every item must be independent of the others.
template <class F>
void parallelItems(int32_t count, int32_t grain, int64_t workPerItem, const F& body) {
    if (count <= 0) return;
    cWorkerPool* pool = fastPaths().pool;
    if (pool == nullptr || pool->Threads() < 2 || int64_t(count) * workPerItem < kMinParallelWork || count < 2) {
        body(0, 0, count);
        return;
    }
    pool->parallelFor(count, [&](int part, int32_t b, int32_t e) { body(part, b, e); }, grain);
}

// Two phases in one parallel section: every item of the first is done before the second starts.
template <class F1, class F2>
void parallelPhases(int32_t count1, int32_t grain1, const F1& body1, int32_t count2, int32_t grain2, const F2& body2,
                    int64_t work) {
    cWorkerPool* pool = fastPaths().pool;
    if (pool == nullptr || pool->Threads() < 2 || work < kMinParallelWork) {
        if (count1 > 0) body1(0, 0, count1);
        if (count2 > 0) body2(0, 0, count2);
        return;
    }
    pool->parallelSection([&](cWorkerPool::cSection& s) {
        s.phase(std::max(count1, 0), grain1, body1);
        s.phase(std::max(count2, 0), grain2, body2, false);
    });
}

}  // namespace KERNEL::ops
