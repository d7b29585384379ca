#include "steps/fast/Step2Fast.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kernel/PixelBlock.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/fast/Scratch.h"

namespace ops = KERNEL::ops;
using KERNEL::cPixelBlock;

namespace step2 {
namespace {

// How far L differs from its four neighbours, scaled into 0..65535.
inline int32_t texture(int64_t C, int64_t w, int64_t e, int64_t n, int64_t s) {
    const int64_t t = (std::llabs(C - w) + std::llabs(C - e) + std::llabs(C - n) + std::llabs(C - s) - 1024) * 12;
    return int32_t(std::clamp<int64_t>(t, 0, 65535));
}

// One sample of the blend: m sixteenths of src, the rest of dst. T is int64_t for any samples;
// int32_t holds it for samples of magnitude below 2^26.
template <typename T>
inline int32_t blend16(T m, T d, T s) {
    return int32_t(((16 - m) * d + m * s) >> 4);
}

constexpr int32_t kTextureNarrow = 1 << 24;

// `count` stored pixels of one row whose four neighbours are stored pixels of the same grid. Only
// W's L is read afterwards: its a and b are not written. In int32 lanes on samples held to +-2^24,
// exact when none lies beyond (differences below 2^25, four of them below 2^27, times 12 below
// 2^31); a row with a sample beyond goes again through the 64-bit rule.
NOCTIVA_LINE_CLONES void textureInterior(const int32_t* __restrict d, const int32_t* __restrict dn,
                                          const int32_t* __restrict ds, int32_t* __restrict w, size_t count) {
    auto held = [](int32_t v) { return std::clamp(v, -kTextureNarrow, kTextureNarrow); };
    // Signed index: the west neighbour of the first pixel lies before `d`, and an unsigned offset
    // that wraps round to it is undefined.
    const ptrdiff_t n = ptrdiff_t(count);
    int32_t beyond = int32_t(held(d[-3]) != d[-3]) | int32_t(held(d[3 * n]) != d[3 * n]);
    for (ptrdiff_t j = 0; j < n; ++j) {
        const int32_t C = held(d[3 * j]), up = held(dn[3 * j]), down = held(ds[3 * j]);
        beyond |= (C != d[3 * j]) | (up != dn[3 * j]) | (down != ds[3 * j]);
        const int32_t sum = std::abs(C - held(d[3 * j - 3])) + std::abs(C - held(d[3 * j + 3])) + std::abs(C - up) +
                            std::abs(C - down) - 1024;
        w[3 * j] = std::clamp(sum * 12, 0, 65535);
    }
    if (beyond == 0) return;
    for (ptrdiff_t j = 0; j < n; ++j) w[3 * j] = texture(d[3 * j], d[3 * j - 3], d[3 * j + 3], dn[3 * j], ds[3 * j]);
}

// The blend over `count` pixels of one row of src, dst and the texture block (same grid).
NOCTIVA_LINE_CLONES void blendRow(const int32_t* __restrict src, int32_t* __restrict dst,
                                   const int32_t* __restrict tex, size_t count) {
    if (allBelow(src, 3 * count, 1 << 26) && allBelow(dst, 3 * count, 1 << 26)) {
        for (size_t j = 0; j < count; ++j) {
            const int32_t m = std::clamp(tex[3 * j], 0, 65535) >> 12;
            for (size_t c = 0; c < 3; ++c) dst[3 * j + c] = blend16<int32_t>(m, dst[3 * j + c], src[3 * j + c]);
        }
        return;
    }
    for (size_t j = 0; j < count; ++j) {
        const int64_t m = std::clamp<int64_t>(tex[3 * j], 0, 65535) >> 12;
        for (size_t c = 0; c < 3; ++c) dst[3 * j + c] = blend16<int64_t>(m, dst[3 * j + c], src[3 * j + c]);
    }
}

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
    auto one = [&](int32_t i) {
        // The sample itself under the walking cursor; the neighbours and the output at the position.
        const size_t col = size_t(ax.clamp(rx0 + i));
        const int32_t px = ax.rel(int32_t(int64_t(f.x0) + int64_t(i) * s), s);
        const size_t west = size_t(ax.clamp(px - 1)), east = size_t(ax.clamp(px + 1)), at = size_t(ax.clamp(px));
        const int64_t C = d[col * step];
        int32_t* o = w + at * wstep;
        o[0] = texture(C, d[west * step], d[east * step], dn[at * step], ds[at * step]);
        o[1] = d[col * step + 1];
        o[2] = d[col * step + 2];
    };
    // On one full-resolution grid the positions whose neighbours are all stored map one to one onto
    // stored pixels: plain lines. The positions around them each write their own edge pixel.
    int32_t iA = n, iB = n;
    if (ops::fastEnabled() && s == 1 && step == 3 && wstep == 3) {
        iA = std::clamp(1 - rx0, 0, n);
        iB = std::clamp(ax.size - 1 - rx0, iA, n);
    }
    for (int32_t i = 0; i < iA; ++i) one(i);
    if (iB > iA) {
        const size_t c0 = size_t(rx0 + iA) * 3;
        textureInterior(d + c0, dn + c0, ds + c0, w + c0, size_t(iB - iA));
    }
    for (int32_t i = iB; i < n; ++i) one(i);
}

NOCTIVA_LINE_CLONES void edgeMixRow(const int32_t* __restrict src, int32_t* __restrict dst, size_t count,
                                     int32_t limit, int32_t keep) {
    for (size_t j = 0; j < count; ++j) dst[3 * j] = edgeMix<int32_t>(src[3 * j], dst[3 * j], limit, keep);
}

}  // namespace

NOCTIVA_LINE_CLONES bool allBelow(const int32_t* p, size_t n, int32_t bound) {
    int32_t lo = 0, hi = 0;
    for (size_t j = 0; j < n; ++j) {
        lo = std::min(lo, p[j]);
        hi = std::max(hi, p[j]);
    }
    return lo > -bound && hi < bound;
}

bool edgeMixLines(cPixelBlock* src, cPixelBlock* dst, int64_t limit, int64_t keep) {
    if (!ops::usable(src) || !ops::usable(dst) || src->rowBytes != dst->rowBytes) return false;
    const size_t rowValues = src->rowBytes / 4;
    auto rowBelow = [&](const cPixelBlock* b, int32_t r) {
        return allBelow(reinterpret_cast<const int32_t*>(b->data + size_t(r) * b->rowBytes), rowValues, 1 << 24);
    };
    // The narrow form needs every value it may meet in range: both blocks whole, and the limit
    // only where it decides nothing beyond 2^24 >> 8.
    const bool narrow = keep >= 0 && keep <= 100 && src->rowBytes % 4 == 0 &&
                        ops::everyItem(src->storedRows(), 2 * int64_t(rowValues),
                                       [&](int32_t r) { return rowBelow(src, r) && rowBelow(dst, r); });
    const int32_t lim = int32_t(std::clamp<int64_t>(limit, -1, int64_t(1) << 20));
    return forEachLine<2>({src, dst}, [&](int32_t** p, size_t count) {
        if (narrow) {
            edgeMixRow(p[0], p[1], count, lim, int32_t(keep));
            return;
        }
        for (size_t j = 0; j < count; ++j) p[1][3 * j] = edgeMix<int64_t>(p[0][3 * j], p[1][3 * j], limit, keep);
    });
}

void medianRankBlend(int64_t k, int32_t threshold, cPixelBlock* src, cPixelBlock* dst) {
    ops::BlockPtr W = steps::fast::workingLike(src, 0);
    ops::copyInto(src, dst);
    src->medianFilter(1, threshold, 0, 8, dst);
    // In place: the filter reads the median's result as it was before its first write.
    dst->rankRangeFilter(1, ops::saturate32(k), 9, 2, 0, 8, dst);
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
    if (forEachLine<3>({src, dst, W.get()},
                       [](int32_t** p, size_t count) { blendRow(p[0], p[1], p[2], count); }))
        return;
    ops::forEachPixel<3>({src, dst, W.get()}, [](int32_t** p) {
        const int64_t m = std::clamp<int64_t>(p[2][0], 0, 65535) >> 12;
        for (int c = 0; c < 3; ++c) p[1][c] = blend16<int64_t>(m, p[1][c], p[0][c]);
    });
}

}  // namespace step2
