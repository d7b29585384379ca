#include "steps/fast/Step2Fast.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernel/PixelBlock.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/fast/Scratch.h"

namespace ops = KERNEL::ops;
using KERNEL::cPixelBlock;

namespace step2 {
namespace {

// How far L differs from its four neighbours, scaled into 0..65535, for every position of the row
// at image row y of dst's frame, into W (same grid); a and b are carried over. Each position reads
// the neighbours of the position itself, clamped per axis, as a cursor placed there would; positions
// that clamp to one stored pixel are written in their order, so the last one wins.
void textureRow(const cPixelBlock* dst, cPixelBlock* W, int32_t y) {
    const KERNEL::cRect f = dst->innerRect;
    const ops::cAxis ax = ops::xAxis(dst), ay = ops::yAxis(dst);
    const int32_t s = dst->sampling;
    const int32_t ry = ay.rel(y, s);
    const int32_t row = ay.clamp(ry), north = ay.clamp(ry - 1), south = ay.clamp(ry + 1);
    auto rowOf = [&](const cPixelBlock* b, int32_t r) {
        return reinterpret_cast<const int32_t*>(b->data + size_t(r) * b->rowBytes);
    };
    const int32_t* d = rowOf(dst, row);
    const int32_t* dn = rowOf(dst, north);
    const int32_t* ds = rowOf(dst, south);
    int32_t* w = reinterpret_cast<int32_t*>(W->data + size_t(row) * W->rowBytes);
    const size_t step = dst->bytesPerPixel / 4, wstep = W->bytesPerPixel / 4;
    const int32_t n = ops::stepCount(f.x0, f.x1, s);
    const int32_t rx0 = ax.rel(f.x0, s);
    for (int32_t i = 0; i < n; ++i) {
        // The sample itself under the walking cursor; the neighbours and the output at the position.
        const size_t col = size_t(ax.clamp(rx0 + i));
        const int32_t px = ax.rel(int32_t(int64_t(f.x0) + int64_t(i) * s), s);
        const size_t west = size_t(ax.clamp(px - 1)), east = size_t(ax.clamp(px + 1)), at = size_t(ax.clamp(px));
        const int64_t C = d[col * step];
        const int64_t t = (std::llabs(C - d[west * step]) + std::llabs(C - d[east * step]) +
                           std::llabs(C - dn[at * step]) + std::llabs(C - ds[at * step]) - 1024) * 12;
        int32_t* o = w + at * wstep;
        o[0] = int32_t(std::clamp<int64_t>(t, 0, 65535));
        o[1] = d[col * step + 1];
        o[2] = d[col * step + 2];
    }
}

}  // namespace

void medianRankBlend(int64_t k, int32_t threshold, cPixelBlock* src, cPixelBlock* dst) {
    ops::BlockPtr W = steps::fast::workingLike(src, 0);
    src->copyTo(dst);
    src->medianFilter(1, threshold, 0, 8, dst);
    dst->copyTo(W.get());
    W->rankRangeFilter(1, ops::saturate32(k), 9, 2, 0, 8, dst);
    if (!ops::usable(dst) || !ops::usable(W.get()) || !(dst->outerRect == W->outerRect) ||
        dst->sampling != W->sampling || dst->bytesPerSample != 4 || W->bytesPerSample != 4)
        return;
    const int32_t s = dst->sampling;
    const KERNEL::cRect f = dst->innerRect;
    const ops::cAxis ay = ops::yAxis(dst);
    auto row = [&](int32_t y) { textureRow(dst, W.get(), y); };
    if (ops::fastEnabled())
        ops::forEachRow(f.y0, f.y1, s, int64_t(ops::stepCount(f.x0, f.x1, s)) * 4,
                        [&](int32_t y) { return ay.clamp(ay.rel(y, s)); }, row);
    else
        for (int32_t y = f.y0; y < f.y1; y += s) row(y);
    ops::forEachPixel<3>({src, dst, W.get()}, [](int32_t** p) {
        const int64_t m = std::clamp<int64_t>(p[2][0], 0, 65535) >> 12;
        for (int c = 0; c < 3; ++c) p[1][c] = int32_t(((16 - m) * p[1][c] + m * p[0][c]) >> 4);
    });
}

}  // namespace step2
