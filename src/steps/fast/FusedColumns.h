// The fused tile path's box passes along columns, and the clamped-pass geometry both axes share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/ops/Clones.h"
#include "kernel/ops/Frame.h"

namespace fused {
// Internal linkage: the path is one translation unit (DefaultChainTile.cpp), and the compiler
// inlines across its phases as it would within one file.
namespace {

// Values per vertical sweep (a row holds three per pixel): the scratch stays in L1/L2. Several
// threads take half as many, so that a tile has a dozen chunks to share evenly; each chunk costs
// its own start-up sums.
constexpr int32_t kChunkValues = 96;
constexpr int32_t kPrefetchRows = 4;
constexpr int32_t kSharedChunkValues = 64;
// Rows of `rows` and of the input L start on a cache line, and chunks are whole lines: two threads
// writing neighbouring rows or chunks never write the same line.
constexpr size_t kLineValues = 64 / sizeof(uint16_t);
static_assert(kChunkValues % kLineValues == 0 && kSharedChunkValues % kLineValues == 0);
constexpr size_t lineRounded(size_t values) { return (values + kLineValues - 1) / kLineValues * kLineValues; }

using KERNEL::ops::clampIndex;

// One box pass over positions [a, b) of a line of `size` stored pixels. Each position writes the
// stored index it clamps to, in increasing order, so an index keeps its last writer: itself inside
// the line, and the pass's last position b - 1 for the last index.
struct cPass {
    int32_t a = 0, b = 0, size = 0, lo = 0, hi = 0, r = 0;
    cPass() = default;
    cPass(int32_t a, int32_t b, int32_t size, int32_t r)
        : a(a), b(b), size(size), lo(clampIndex(a, size)), hi(clampIndex(int64_t(b) - 1, size) + 1), r(r) {}
    int32_t pos(int32_t i) const { return i == hi - 1 ? b - 1 : i; }
    // Indices to compute for the wanted range [n0, n1).
    int32_t from(int32_t n0) const { return std::max(lo, n0); }
    int32_t to(int32_t n1) const { return std::min(hi, n1); }
    bool special(int32_t i0, int32_t i1) const { return hi - 1 >= i0 && hi - 1 < i1 && b - 1 != hi - 1; }
    // Stored indices the computed range [i0, i1) reads.
    int32_t readFrom(int32_t i0, int32_t i1) const {
        const int64_t first = special(i0, i1) ? std::min<int64_t>(i0, int64_t(b) - 1) : i0;
        return clampIndex(first - r, size);
    }
    int32_t readTo(int32_t i0, int32_t i1) const {
        const int64_t last = special(i0, i1) ? std::max<int64_t>(i1 - 1, int64_t(b) - 1) : i1 - 1;
        return clampIndex(last + r, size) + 1;
    }
};

// What the column passes need to know about a tile, or a band of it: stored row y of the row
// passes lies at rows + (y - first) * rowStride.
struct cColumns {
    uint16_t* rows;
    int32_t first;
    size_t rowStride;
    int32_t H;
    int32_t v1i0, v1i1, v2i0, v2i1;
    const cPass* v1;
    const cPass* v2;
    bool v1Special, v2Special;
};

// Both column passes over the values [x0, x0 + n) of every row of `rows` (any channel: each value
// is its own column); the result replaces those values in the core rows, which no other chunk
// reads. NW is n when fixed at compile time, else 0.
template <class M, size_t NW>
NOCTIVA_LINE_CLONES void columnChunk(const cColumns& t, int32_t x0, size_t nRun, int32_t* scratch) {
    constexpr int32_t kR = M::kR;
    const size_t n = NW != 0 ? NW : nRun;
    constexpr size_t K3 = size_t(kChunkValues);
    int32_t* __restrict col = scratch;                                   // first pass, rows v1i0 .. v1i1
    int32_t* __restrict sums = scratch + K3 * size_t(t.v1i1 - t.v1i0);  // running sums
    uint16_t* const rows = t.rows;
    auto rowAt = [&](int64_t y) -> const uint16_t* {
        return rows + size_t(clampIndex(y, t.H) - t.first) * t.rowStride + size_t(x0);
    };
    auto colAt = [&](int64_t y) -> const int32_t* { return col + K3 * size_t(clampIndex(y, t.H) - t.v1i0); };
    auto sumAround = [&](auto at, int64_t centre) {
        for (size_t c = 0; c < n; ++c) sums[c] = 0;
        for (int32_t k = -kR; k <= kR; ++k) {
            const auto* r = at(centre + k);
            for (size_t c = 0; c < n; ++c) sums[c] += r[c];
        }
    };
    // First column pass: rows of the row passes -> col.
    sumAround(rowAt, t.v1i0);
    for (int32_t i = t.v1i0;; ++i) {
        int32_t* o = col + K3 * size_t(i - t.v1i0);
        if (i + 1 == t.v1i1) {
            for (size_t c = 0; c < n; ++c) o[c] = M::mean(sums[c]);
            break;
        }
        const uint16_t* lead = rowAt(int64_t(i) + kR + 1);
        const uint16_t* trail = rowAt(int64_t(i) - kR);
        for (size_t c = 0; c < n; ++c) {
            o[c] = M::mean(sums[c]);
            sums[c] += lead[c] - trail[c];
        }
    }
    if (t.v1Special) {
        sumAround(rowAt, int64_t(t.v1->b) - 1);
        int32_t* o = col + K3 * size_t(t.v1->hi - 1 - t.v1i0);
        for (size_t c = 0; c < n; ++c) o[c] = M::mean(sums[c]);
    }
    // Second column pass over the core rows, back into `rows`.
    const int32_t special = t.v2Special ? t.v2->hi - 1 : -1;
    sumAround(colAt, t.v2i0);
    for (int32_t y = t.v2i0; y < t.v2i1; ++y) {
        uint16_t* __restrict o = rows + size_t(y - t.first) * t.rowStride + size_t(x0);
        if (y == special) {
            int32_t last[K3];
            for (size_t c = 0; c < n; ++c) last[c] = 0;
            for (int32_t k = -kR; k <= kR; ++k) {
                const int32_t* r = colAt(int64_t(t.v2->b) - 1 + k);
                for (size_t c = 0; c < n; ++c) last[c] += r[c];
            }
            for (size_t c = 0; c < n; ++c) o[c] = uint16_t(M::mean(last[c]));
        } else {
            for (size_t c = 0; c < n; ++c) o[c] = uint16_t(M::mean(sums[c]));
        }
        if (y + 1 == t.v2i1) break;
        const int32_t* lead = colAt(int64_t(y) + kR + 1);
        const int32_t* trail = colAt(int64_t(y) - kR);
        for (size_t c = 0; c < n; ++c) sums[c] += lead[c] - trail[c];
    }
}

// Scratch shared by the phases of every tile: it only grows, so no tile pays for clearing it.
inline void grow(std::vector<int32_t>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace
}  // namespace fused
