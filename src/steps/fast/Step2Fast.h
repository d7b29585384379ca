// Step 2's per-pixel passes over plain lines: the median, rank filter and texture-weighted blend
// (medianRankBlend), the light blur's edge-preserving L mix, and the line walker they share. Each pass's arithmetic is
// one function that the general walk calls too; the lines run on the worker pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kernel/PixelBlock.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"

namespace step2 {

// fn(p, count) over the frame of blocks[0] in the cursor walk's order of effects, p holding each
// block's first pixel (three int32 samples each) of a line of `count` pixels: the stored part of a
// row is one line; every position beyond the stored pixels is a line of one on the edge pixel, so a
// read-modify-write applies there again as often as the walk visits it. Rows are shared by the
// worker pool. False (nothing done) unless the fast paths are on and every block holds 12-byte
// pixels on blocks[0]'s grid at full resolution; the caller then walks with cursors.
template <size_t N, class Fn>
bool forEachLine(const std::array<KERNEL::cPixelBlock*, N>& blocks, Fn&& fn) {
    namespace ops = KERNEL::ops;
    KERNEL::cPixelBlock* lead = blocks[0];
    if (!ops::fastEnabled()) return false;
    for (KERNEL::cPixelBlock* b : blocks)
        if (!ops::usable(b) || b->sampling != 1 || b->bytesPerPixel != 12 || !(b->outerRect == lead->outerRect))
            return false;
    const KERNEL::cRect f = lead->innerRect;
    const ops::cAxis ax = ops::xAxis(lead), ay = ops::yAxis(lead);
    const int32_t n = ops::stepCount(f.x0, f.x1, 1);
    const ops::cRun run = ops::splitRun(ax.rel(f.x0, 1), n, ax.size);
    auto row = [&](int32_t y) {
        const size_t r = size_t(ay.clamp(ay.rel(y, 1)));
        std::array<int32_t*, N> p{};
        auto at = [&](size_t col) {
            for (size_t k = 0; k < N; ++k)
                p[k] = reinterpret_cast<int32_t*>(blocks[k]->data + r * blocks[k]->rowBytes) + col * 3;
        };
        at(0);
        for (int32_t i = 0; i < run.before; ++i) fn(p.data(), size_t(1));
        if (run.inside > 0) {
            at(size_t(run.first));
            fn(p.data(), size_t(run.inside));
        }
        at(size_t(ax.size - 1));
        for (int32_t i = 0; i < run.after; ++i) fn(p.data(), size_t(1));
    };
    ops::forEachRow(f.y0, f.y1, 1, int64_t(n) * int64_t(N) * 3, [&](int32_t y) { return ay.clamp(ay.rel(y, 1)); }, row);
    return true;
}

// Whether every value of p[0, n) lies strictly between -bound and bound: the narrow (int32) forms of
// the step's lines hold only then.
bool allBelow(const int32_t* p, size_t n, int32_t bound);

// The light blur's L: the input where it differs from the blurred L by more than `limit` (units of 256),
// else `keep` percent of the input and the rest of the blurred L. T is int64_t for any values;
// int32_t gives the same for keep in 0..100 and samples of magnitude below 2^24.
template <typename T>
inline int32_t edgeMix(T s, T d, T limit, T keep) {
    const T diff = s > d ? s - d : d - s;
    if ((diff >> 8) > limit) return int32_t(s);
    const T v = (keep * s + (100 - keep) * d) / 100;
    if constexpr (sizeof(T) > 4)
        return KERNEL::ops::saturate32(v);
    else
        return v;
}

// The light blur's mix from src's L into dst's L over plain lines; false when the fast paths do not cover
// the blocks (the caller then walks them pixel by pixel).
bool edgeMixLines(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, int64_t limit, int64_t keep);

// k: the rank filter's threshold and the median's offset (10 - strength / 10); threshold: the
// median's threshold (already threshold setting + k + 1).
void medianRankBlend(int64_t k, int32_t threshold, KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst);

}  // namespace step2
