// The per-pixel walk of the colour steps with rows shared by the worker pool, for passes whose
// output pixel depends only on its input pixel and its row (never for the grain, whose draws
// must keep their order). Same positions and cursor rule as steps::walkPixels; rows that clamp to
// one stored row stay in order on one thread, so the last of them wins as in the serial walk.
#pragma once

#include <cstdint>

#include "kernel/PixelBlock.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/Step34Support.h"

namespace steps {

// rowState(y) gives the row's constants; onPixel(state, in, out) maps three samples to three;
// packedRow may take whole packed rows (walkRow).
template <class RowState, class OnPixel, class PackedRow = cNoPackedRow>
void walkPixelsShared(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, RowState&& rowState, OnPixel&& onPixel,
                      const PackedRow& packedRow = {}) {
    if (!walkable(src, dst)) return;
    const int32_t s = src->sampling;
    const KERNEL::cRect r = src->innerRect;
    const int32_t dx0 = dst->innerRect.x0;
    const int32_t n = walkCount(r.x0, r.x1, s);
    const bool fast = KERNEL::ops::fastEnabled();
    auto row = [&](int32_t y) {
        const auto state = rowState(y);
        walkRow(src, dst, r.x0, dx0, y, n, fast,
                [&](const int32_t* in, int32_t* out) { onPixel(state, in, out); }, packedRow);
    };
    const bool oneGrid = src->outerRect == dst->outerRect && dst->sampling == s && fast;
    if (!oneGrid) {
        for (int64_t y = r.y0; y < r.y1; y += s) row(int32_t(y));
        return;
    }
    const KERNEL::ops::cAxis ay = KERNEL::ops::yAxis(dst);
    KERNEL::ops::forEachRow(r.y0, r.y1, s, 3 * int64_t(n), [&](int32_t y) { return ay.clamp(ay.rel(y, s)); }, row);
}

template <class OnPixel>
void walkPixelsShared(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, OnPixel&& onPixel) {
    walkPixelsShared(
        src, dst, [](int32_t) { return 0; },
        [&](int, const int32_t* in, int32_t* out) { onPixel(in, out); });
}

}  // namespace steps
