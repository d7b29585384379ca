#include "steps/Step2Ops.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/ops/fast/BlurKernelFast.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/fast/Scratch.h"
#include "steps/fast/Step2Fast.h"
#include "steps/fast/WaveletFast.h"

using KERNEL::cPixel;
using KERNEL::cPixelBlock;
namespace ops = KERNEL::ops;

namespace step2 {
namespace {

constexpr int32_t kBandOffset = 32000;

int32_t& sampleAt(cPixelBlock* b, int32_t col, int32_t row, int c) {
    return reinterpret_cast<int32_t*>(b->data + size_t(row) * b->rowBytes + size_t(col) * b->bytesPerPixel)[c];
}

// Threshold remap of the wavelet forms, in 64 bits and held to the int32 range.
int64_t remap(int64_t t, int64_t weight) {
    if (t > 33) t = 2 * t - 33;
    if (t > 90) t = 2 * t - 90;
    return std::clamp<int64_t>(t * weight, INT32_MIN, INT32_MAX);
}

template <size_t kLevels>
std::array<int64_t, kLevels> remapped(const std::array<int64_t, kLevels>& t) {
    static constexpr int64_t kWeights[5] = {50, 30, 20, 15, 10};
    std::array<int64_t, kLevels> T{};
    for (size_t i = 0; i < kLevels; ++i) T[i] = remap(t[i], kWeights[i]);
    return T;
}

template <size_t kLevels>
void waveletShrink(cPixelBlock* src, cPixelBlock* dst, const std::array<int64_t, kLevels>& t, int32_t view) {
    if (!ops::usable(src) || !ops::usable(dst)) return;
    if (src->sampling >= 2) {
        src->copyTo(dst);
        return;
    }
    const std::array<int64_t, kLevels> T = remapped(t);
    if (waveletShrinkFast(src, dst, T.data(), int(kLevels), view)) return;
    // Level blocks plus the residual. Each starts as a copy of src so that taps the split reaches
    // outside the area an earlier level wrote read defined values.
    std::array<ops::BlockPtr, kLevels + 1> w;
    for (auto& b : w) {
        b = ops::lockedEmpty(src);
        src->copyTo(b.get());
    }
    for (size_t i = 0; i < kLevels; ++i) splitLevel(int32_t(1) << i, w[i].get(), w[i + 1].get());

    std::array<cPixelBlock*, kLevels + 3> blocks{};
    blocks[0] = src;
    blocks[1] = dst;
    for (size_t i = 0; i <= kLevels; ++i) blocks[i + 2] = w[i].get();
    ops::forEachPixel<kLevels + 3>(blocks, [&](int32_t** p) {
        int64_t sum = 0, chosen = 0;
        for (size_t i = 0; i < kLevels; ++i) {
            const int64_t d = int64_t(p[i + 2][0]) - kBandOffset;
            int64_t s = 0;
            if (std::llabs(d) >= T[i]) s = d >= 1 ? d - T[i] : d + T[i];
            sum += s;
            if (int64_t(view) == int64_t(i) + 1) chosen = s;
        }
        const int64_t residual = p[kLevels + 2][0];
        if (view <= 0) {
            p[1][0] = ops::saturate32(residual + sum);
            p[1][1] = p[0][1];
            p[1][2] = p[0][2];
        } else if (view <= int32_t(kLevels)) {
            p[1][0] = ops::saturate32(2 * chosen + kBandOffset);
            p[1][1] = p[1][2] = kBandOffset;
        } else {
            p[1][0] = ops::saturate32(residual);
            p[1][1] = p[1][2] = kBandOffset;
        }
    });
}

// Layered smoothing's blend of one pixel (three samples) into out: where the texture mask is clear
// and the pixel not dark, L halfway to the blurred L; a and b from the input. True when blended.
inline bool layerBlend(const int32_t* in, int32_t* out, int32_t mask, int32_t blurred) {
    const bool blended = (mask <= 32000) & (in[0] >= 12000);
    out[0] = blended ? int32_t((int64_t(blurred) + in[0]) >> 1) : in[0];
    out[1] = in[1];
    out[2] = in[2];
    return blended;
}

// L only: out's a and b are already in's (out starts as a copy of in, and only L changes).
NOCTIVA_LINE_CLONES void layerBlendRow(const int32_t* __restrict in, int32_t* __restrict out,
                                        const int32_t* __restrict mask, const int32_t* __restrict blurred,
                                        size_t count) {
    for (size_t j = 0; j < count; ++j) {
        int32_t px[3];
        layerBlend(in + 3 * j, px, mask[3 * j], blurred[3 * j]);
        out[3 * j] = px[0];
    }
}

// One step of the budget pass: L moves 250 toward its target, paid from the cell's budget (true),
// or lands on it for free when it is that close. Without branches: which way a pixel goes follows
// the noise.
constexpr int64_t kBudgetStep = 250;
inline bool approach(int32_t& L, int32_t target) {
    const int64_t diff = int64_t(target) - L;
    const bool paid = (diff > kBudgetStep) | (diff < -kBudgetStep);
    const int32_t step = diff > 0 ? int32_t(kBudgetStep) : -int32_t(kBudgetStep);
    L = paid ? L + step : target;  // a paid step stays short of the target, so within int32
    return paid;
}

// `rows` rows of `count` pixels (three int32 each; rows `dStride` and `tStride` int32 apart) through
// one step each; how many of them were paid. Rows whose samples all lie within +-2^30 (a difference
// and a step then stay within int32) go in int32 lanes over whole pixels, L lanes only changed.
// The vector helpers are always inlined, so the note on returning 32-byte vectors without AVX does
// not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef int32_t cLanes8 __attribute__((vector_size(32)));
typedef int32_t cLanes4 __attribute__((vector_size(16)));
constexpr int32_t kNarrowBudget = 1 << 30;

template <typename V>
[[gnu::always_inline]] inline V loadLanes(const int32_t* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The lanes of one vector at word `at` of a row, at % 3 == kPhase: L lanes take their step. The
// lanes that paid are added to `paid` (-1 each).
template <typename V, int32_t kPhase>
inline void approachLanes(int32_t* __restrict d, const int32_t* __restrict t, int32_t at, V& paid) {
    constexpr int32_t kLanes = int32_t(sizeof(V) / sizeof(int32_t));
    V isL;
    for (int32_t l = 0; l < kLanes; ++l) isL[l] = (kPhase + l) % 3 == 0 ? -1 : 0;
    const V L = loadLanes<V>(d + at), T = loadLanes<V>(t + at);
    const V diff = T - L;
    const V pays = ((diff > int32_t(kBudgetStep)) | (diff < -int32_t(kBudgetStep))) & isL;
    const V step = (diff > 0) ? V{} + int32_t(kBudgetStep) : V{} - int32_t(kBudgetStep);
    const V out = pays ? L + step : (isL ? T : L);
    std::memcpy(d + at, &out, sizeof out);
    paid += pays;
}

// The words of `rows` rows of kWords words each, plus 2^30 (unsigned), OR-ed lane by lane: the top
// bit stays clear in every lane when they all lie in [-2^30, 2^30).
typedef uint32_t cWords8 __attribute__((vector_size(32)));
template <int32_t kWords>
[[gnu::always_inline]] inline cWords8 narrowLanes(const int32_t* p, size_t stride, int32_t rows) {
    cWords8 wide{};
    for (int32_t y = 0; y < rows; ++y, p += stride) {
        int32_t j = 0;
        for (; j + 8 <= kWords; j += 8) {
            cWords8 w;
            std::memcpy(&w, p + j, sizeof w);
            wide |= w + uint32_t(kNarrowBudget);
        }
        for (; j < kWords; ++j) wide[0] |= uint32_t(p[j]) + uint32_t(kNarrowBudget);
    }
    return wide;
}

template <int32_t kCount>
NOCTIVA_LINE_CLONES int32_t approachCell(int32_t* __restrict d, size_t dStride, const int32_t* __restrict t,
                                         size_t tStride, int32_t rows) {
    constexpr int32_t kWords = 3 * kCount;
    typedef uint64_t cHalves __attribute__((vector_size(32)));
    const cHalves wide = reinterpret_cast<cHalves>(narrowLanes<kWords>(d, dStride, rows) |
                                                   narrowLanes<kWords>(t, tStride, rows));
    if (((wide[0] | wide[1] | wide[2] | wide[3]) & 0x8000000080000000u) != 0) {  // a sample beyond
        int32_t paid = 0;
        for (int32_t y = 0; y < rows; ++y, d += dStride, t += tStride)
            for (int32_t x = 0; x < kCount; ++x) paid += approach(d[3 * x], t[3 * x]);
        return paid;
    }
    cLanes8 paid8{};
    cLanes4 paid4{};
    int32_t paid = 0;
    for (int32_t y = 0; y < rows; ++y, d += dStride, t += tStride) {
        int32_t at = 0;
        for (; at + 24 <= kWords; at += 24) {  // the lane pattern repeats every 24 words
            approachLanes<cLanes8, 0>(d, t, at, paid8);
            approachLanes<cLanes8, 2>(d, t, at + 8, paid8);
            approachLanes<cLanes8, 1>(d, t, at + 16, paid8);
        }
        for (; at + 4 <= kWords; at += 4) {
            if (at % 3 == 0)
                approachLanes<cLanes4, 0>(d, t, at, paid4);
            else if (at % 3 == 1)
                approachLanes<cLanes4, 1>(d, t, at, paid4);
            else
                approachLanes<cLanes4, 2>(d, t, at, paid4);
        }
        for (; at < kWords; at += 3) paid += approach(d[at], t[at]);  // at % 3 == 0 here
    }
    for (int32_t l = 0; l < 8; ++l) paid -= paid8[l];
    for (int32_t l = 0; l < 4; ++l) paid -= paid4[l];
    return paid;
}

}  // namespace

// The column taps reach `step` rows above and below the covered area, so the row pass runs over
// those rows too (as far as they are stored): every covered pixel then gets a defined mean.
void splitLevel(int32_t step, cPixelBlock* in, cPixelBlock* out) {
    if (!ops::usable(in) || !ops::usable(out) || in->sampling != 1 || !(in->outerRect == out->outerRect)) return;
    const KERNEL::cRect o = in->outerRect, r = in->innerRect;
    const int32_t cx0 = std::max<int32_t>(r.x0, o.x0), cx1 = std::min<int32_t>(r.x1, o.x1 - 1);
    const int32_t cy0 = std::max<int32_t>(r.y0, o.y0), cy1 = std::min<int32_t>(r.y1, o.y1 - 1);
    if (cx0 > cx1 || cy0 > cy1) return;
    step = std::clamp(step, 1, ops::kMaxRadius);
    const int32_t W = o.width(), H = o.height();
    auto cx = [&](int32_t x) { return std::clamp(x - o.x0, 0, W - 1); };
    auto cy = [&](int32_t y) { return std::clamp(y - o.y0, 0, H - 1); };
    const int32_t ry0 = std::max<int32_t>(cy0 - step, o.y0), ry1 = std::min<int32_t>(cy1 + step, o.y1 - 1);
    for (int32_t y = ry0; y <= ry1; ++y) {
        const int32_t row = cy(y);
        for (int32_t x = cx0; x <= cx1; ++x) {
            const int64_t s = int64_t(sampleAt(in, cx(x - step), row, 0)) + sampleAt(in, cx(x), row, 0) +
                              sampleAt(in, cx(x + step), row, 0);
            sampleAt(in, cx(x), row, 1) = int32_t(s / 3);
        }
    }
    for (int32_t x = cx0; x <= cx1; ++x) {
        const int32_t col = cx(x);
        for (int32_t y = cy0; y <= cy1; ++y) {
            const int64_t s = int64_t(sampleAt(in, col, cy(y - step), 1)) + sampleAt(in, col, cy(y), 1) +
                              sampleAt(in, col, cy(y + step), 1);
            const int32_t m = int32_t(s / 3);
            sampleAt(out, col, cy(y), 0) = m;
            int32_t& L = sampleAt(in, col, cy(y), 0);
            L = ops::saturate32(int64_t(L) + kBandOffset - m);
        }
    }
}

void waveletShrink3(cPixelBlock* src, cPixelBlock* dst, int32_t t1, int32_t t2, int32_t t3, int32_t view) {
    waveletShrink<3>(src, dst, {t1, t2, t3}, view);
}

void waveletShrink5(cPixelBlock* src, cPixelBlock* dst, int32_t t1, int32_t t2, int32_t t3, int32_t t4, int32_t t5,
                    int32_t view) {
    waveletShrink<5>(src, dst, {t1, t2, t3, t4, t5}, view);
}

bool waveletShrink5Mixed(cPixelBlock* src, cPixelBlock* dst, int32_t t1, int32_t t2, int32_t t3, int32_t t4,
                         int32_t t5, const cWaveletMix& mix) {
    if (!ops::usable(src) || !ops::usable(dst) || src->sampling >= 2) return false;
    const std::array<int64_t, 5> T = remapped<5>({t1, t2, t3, t4, t5});
    return waveletShrinkFast(src, dst, T.data(), 5, 0, &mix);
}

void layeredSmooth(cPixelBlock* src, cPixelBlock* dst, int32_t r1, int32_t d1, int32_t t1, double sigma, int32_t r2,
                   int32_t t2, int32_t thr2, int32_t budget, int32_t view) {
    if (!ops::usable(src) || !ops::usable(dst)) return;
    ops::BlockPtr M = steps::fast::workingLike(src, 0), B = steps::fast::workingLike(src, 1);
    ops::copyInto(src, dst);
    src->copyTo(B.get());  // defined outside the blurred frame
    // Only B's L is read below: the fast path leaves its a and b as copied.
    if (!ops::blurFirstChannelFast(src, B.get(), sigma)) src->blur(sigma, B.get());
    if (r1 > 0) {
        const int32_t side = 2 * std::min(r1, ops::kMaxRadius) + 1;
        // The mask covers every position of the frame, the only ones the blend reads, unless the
        // radius comes to nothing at this sampling.
        if (r1 / src->sampling < 1) src->copyTo(M.get());
        src->rankRangeFilter(r1, 15, ops::saturate32(int64_t(side) * side - t1), ops::saturate32(int64_t(t1) + 2),
                             ops::saturate32(-int64_t(d1)), 8, M.get());
        auto blend = [](int32_t** p) { return layerBlend(p[0], p[1], p[2][0], p[3][0]); };
        if (view != 1) {
            // Each position reads src, M and B only: repeating one on an edge pixel changes nothing.
            if (!forEachLine<4>({src, dst, M.get(), B.get()}, [](int32_t** p, size_t count) {
                    layerBlendRow(p[0], p[1], p[2], p[3], count);
                }))
                ops::forEachPixel<4>({src, dst, M.get(), B.get()}, blend);
        } else {
            // Marking the blended area needs each position's image coordinates: one serial walk.
            const int32_t s = src->sampling;
            const int32_t x0 = src->innerRect.x0, y0 = src->innerRect.y0;
            const int32_t n = ops::stepCount(x0, src->innerRect.x1, s);
            int32_t i = 0, j = -1;
            ops::forEachPixel<4, true>({src, dst, M.get(), B.get()}, [&](int32_t** p) {
                if (i % (n > 0 ? n : 1) == 0) {
                    i = 0;
                    ++j;
                }
                const int64_t x = int64_t(x0) + int64_t(i) * s, y = int64_t(y0) + int64_t(j) * s;
                ++i;
                if (blend(p) && (x + y) % 3 == 0) p[1][0] = std::max<int32_t>(p[1][0] - 10000, 0);
            });
        }
    }
    if (r2 > 0 && view != 1 && view != 2) {
        const int32_t side = 2 * std::min(r2, ops::kMaxRadius) + 1;
        // In place: the filter reads dst as it was before its first write.
        dst->rankRangeFilter(r2, thr2, ops::saturate32(int64_t(side) * side - t2), ops::saturate32(int64_t(t2) + 2), 0,
                             8, dst);
    }
    if (src->sampling == 1 && budget > 0 && view != 1 && view != 2 && view != 3) {
        const KERNEL::cRect f = src->innerRect;
        const KERNEL::cRect o = dst->outerRect;
        const int32_t gx0 = f.x0 / 20 * 20, gy0 = f.y0 / 20 * 20;
        // A cell inside the stored pixels of both blocks needs no clamping: plain rows.
        const bool plain = ops::fastEnabled() && B->outerRect == o && B->sampling == 1 && dst->sampling == 1 &&
                           dst->bytesPerPixel == 12 && B->bytesPerPixel == 12 && dst->rowBytes % 4 == 0 &&
                           B->rowBytes % 4 == 0;
        // Each cell spends its own budget on the pixels its positions reach. Rows of cells inside
        // the stored rows reach only their own, so they go to the pool's threads in any order; those
        // that reach past the stored rows clamp onto the edge row's cells, so they stay with them,
        // in their order.
        const int32_t cellRows = f.y1 > gy0 ? (f.y1 - gy0 + 19) / 20 : 0;
        const int64_t cellsPerRow = f.x1 > gx0 ? (int64_t(f.x1) - gx0 + 19) / 20 : 0;
        const int32_t top = std::clamp((o.y0 - gy0) / 20, 0, std::max(cellRows - 1, 0));
        const int32_t bottom = std::clamp((o.y1 - 1 - gy0) / 20, top, std::max(cellRows - 1, 0));
        const int32_t groups = bottom > top ? bottom - top + 1 : 1;
        ops::parallelItems(cellRows > 0 ? groups : 0, 1, cellsPerRow * 400, [&](int, int32_t gb, int32_t ge) {
            const int32_t first = gb == 0 ? 0 : top + gb, end = ge == groups ? cellRows : top + ge;
            cPixel pd, pb;
            for (int32_t cy = gy0 + 20 * first; cy < gy0 + 20 * end; cy += 20) {
                for (int32_t cx = gx0; cx < f.x1; cx += 20) {
                    int64_t b = int64_t(budget) * 400;
                    const bool inside = plain && cx >= o.x0 && cx + 20 <= o.x1 && cy >= o.y0 && cy + 20 <= o.y1;
                    bool changed = true;
                    while (b > 0 && changed) {
                        const int64_t before = b;
                        if (inside) {
                            const size_t at = size_t(cx - o.x0) * 3;
                            int32_t* d = reinterpret_cast<int32_t*>(dst->data + size_t(cy - o.y0) * dst->rowBytes) + at;
                            const int32_t* t = reinterpret_cast<const int32_t*>(B->data + size_t(cy - o.y0) * B->rowBytes) + at;
                            b -= kBudgetStep * approachCell<20>(d, dst->rowBytes / 4, t, B->rowBytes / 4, 20);
                            changed = b != before;
                            continue;
                        }
                        for (int32_t y = cy; y < cy + 20; ++y) {
                            dst->getPixel(pd, cx, y);
                            B->getPixel(pb, cx, y);
                            for (int32_t x = 0; x < 20; ++x, pd.right(), pb.right())
                                if (approach(pd.s32(0), pb.s32(0))) b -= kBudgetStep;
                        }
                        changed = b != before;
                    }
                }
            }
        });
    }
}

}  // namespace step2
