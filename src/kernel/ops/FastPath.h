// What the block operations may use while a tile goes through the chain: whether their fast paths
// are on (NOCTIVA_DEBUG=reference keeps every operation on its general code, the reference the fast
// paths are tested against) and the action's worker pool, shared by row bands.
//
// Module-wide state like the rest of the kernel's: the host calls from one thread, and an action
// sets it for the duration of one tile.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "kernel/WorkerPool.h"

namespace KERNEL {
class cPixelBlock;
}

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

// While a node's Process runs on an output the node made as a copy of the source, that pair: the
// first copy of the source into it would write what is already there.
struct cFreshCopy {
    const cPixelBlock* src = nullptr;
    const cPixelBlock* dst = nullptr;
};
cFreshCopy& freshCopy();

// Marks dst as a fresh copy of src for one scope (src null: no mark).
class cFreshCopyScope {
public:
    cFreshCopyScope(const cPixelBlock* src, const cPixelBlock* dst) { freshCopy() = {src, dst}; }
    ~cFreshCopyScope() { freshCopy() = {}; }
    cFreshCopyScope(const cFreshCopyScope&) = delete;
    cFreshCopyScope& operator=(const cFreshCopyScope&) = delete;
};

// src->copyTo(dst) as a Process's first write to its output, skipped (with the fast paths on) where
// the output is still the node's fresh copy of src. Any call ends the mark.
void copyInto(cPixelBlock* src, cPixelBlock* dst);

// Threads that may share an operation's work.
inline int fastThreads() {
    const cFastPaths& f = fastPaths();
    return f.pool != nullptr ? f.pool->Threads() : 1;
}

// Below this much work (samples touched) waking a worker costs more than it saves.
constexpr int64_t kMinParallelWork = 20000;

// body(part, begin, end) over spans of [0, count) on the pool (a thread's pieces are neighbours,
// so in a chain of such passes over a block each thread mostly meets rows it wrote itself), or on
// this thread alone when there is no pool or too little work to pay for waking one. Every item
// must be independent of the others.
template <class F>
void parallelItems(int32_t count, int32_t grain, int64_t workPerItem, const F& body) {
    if (count <= 0) return;
    cWorkerPool* pool = fastPaths().pool;
    if (pool == nullptr || pool->Threads() < 2 || int64_t(count) * workPerItem < kMinParallelWork || count < 2) {
        body(0, 0, count);
        return;
    }
    pool->parallelSpans(count, [&](int part, int32_t b, int32_t e) { body(part, b, e); }, grain);
}

// Whether test(i) holds for every i of [0, count), items shared as by parallelItems: a whole block's
// range check, before a pass that picks its arithmetic by it, is no longer the calling thread's alone.
template <class Test>
bool everyItem(int32_t count, int64_t workPerItem, const Test& test) {
    std::atomic<bool> all{true};
    parallelItems(count, 8, workPerItem, [&](int, int32_t b, int32_t e) {
        for (int32_t i = b; i < e && all.load(std::memory_order_relaxed); ++i)
            if (!test(i)) all.store(false, std::memory_order_relaxed);
    });
    return all.load();
}

// row(y) for every y of `for (y = y0; y < y1; y += s)`, rows shared by the pool in spans. Positions
// whose stored row is the same (storedRow(y), clamped outside the block) stay together on one thread
// in their order, so read-modify-write passes that revisit an edge row give the serial result.
template <class StoredRow, class Row>
void forEachRow(int32_t y0, int32_t y1, int32_t s, int64_t workPerRow, const StoredRow& storedRow, const Row& row) {
    if (y1 <= y0 || s <= 0) return;
    const int32_t n = int32_t((int64_t(y1) - y0 + s - 1) / s);
    cWorkerPool* pool = fastPaths().pool;
    if (pool == nullptr || pool->Threads() < 2 || n < 2 || int64_t(n) * workPerRow < kMinParallelWork) {
        for (int32_t i = 0; i < n; ++i) row(y0 + i * s);
        return;
    }
    // Clamped positions only lie at the two ends: the first and the last group may hold several.
    int32_t first = 1, last = n - 1;
    while (first < n && storedRow(y0 + first * s) == storedRow(y0)) ++first;
    while (last > first && storedRow(y0 + (last - 1) * s) == storedRow(y0 + (n - 1) * s)) --last;
    // Groups: [0, first), then one per position up to `last`, then [last, n).
    const int32_t groups = 2 + (last - first);
    auto span = [&](int32_t g, int32_t& b, int32_t& e) {
        if (g == 0) {
            b = 0;
            e = first;
        } else if (g == groups - 1) {
            b = std::max(first, last);
            e = n;
        } else {
            b = first + g - 1;
            e = b + 1;
        }
    };
    pool->parallelSpans(groups, [&](int, int32_t gb, int32_t ge) {
        for (int32_t g = gb; g < ge; ++g) {
            int32_t b = 0, e = 0;
            span(g, b, e);
            for (int32_t i = b; i < e; ++i) row(y0 + i * s);
        }
    }, 4);
}

// Two phases in one parallel section: every item of the first is done before the second starts.
// Items go out in spans (cWorkerPool::cSection::spans): a thread's pieces of the second phase lie
// over the items it did in the first, and it starts few of them.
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
        s.spans(std::max(count1, 0), grain1, body1);
        s.spans(std::max(count2, 0), grain2, body2, false);
    });
}

}  // namespace KERNEL::ops
