// The variants of step 2 on a Lab working block, chosen by `mode`.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include "kernel/Lab.h"
#include "kernel/PixelBlock.h"
#include "kernel/StageTimer.h"
#include "kernel/ops/Frame.h"
#include "steps/Step2.h"
#include "steps/Step2Dct.h"
#include "steps/Step2Ops.h"
#include "steps/fast/Step2Fast.h"
#include "steps/fast/ImpulseFast.h"
#include "steps/fast/WaveletFast.h"

using KERNEL::cPixel;
using KERNEL::cPixelBlock;
namespace ops = KERNEL::ops;

namespace {

struct cRankPreset {
    int32_t radius, threshold, rankA, rankB;
};
constexpr cRankPreset kRankDefault{1, 255, 9, 2};
constexpr cRankPreset kRank3[] = {{1, 10, 9, 2},  {1, 15, 9, 2},  {1, 20, 8, 3},  {2, 10, 25, 4}, {2, 10, 24, 5},
                                  {2, 15, 24, 5}, {3, 13, 44, 7}, {3, 15, 43, 8}, {3, 16, 42, 9}, {4, 15, 61, 22}};
constexpr cRankPreset kRank6[] = {{1, 80, 9, 2},  {1, 120, 8, 3}, {2, 80, 24, 3},
                                  {2, 120, 22, 5}, {3, 80, 46, 5}, {3, 120, 42, 9}};

template <size_t N>
cRankPreset presetRow(const cRankPreset (&table)[N], int32_t v) {
    // Settings count presets from 1: v = 1 picks table[0] and v = N the last row. Zero, negatives
    // and anything past N fall back to kRankDefault, so rankPreset6's default of 0 runs {1, 255,
    // 9, 2}, while rankPreset3's default of 2 runs kRank3[1] = {1, 15, 9, 2}. The cast to size_t
    // comes only after v >= 1 is known, so a negative value cannot wrap into a large index.
    return (v >= 1 && size_t(v) <= N) ? table[v - 1] : kRankDefault;
}

void rankPreset(cPixelBlock* src, cPixelBlock* dst, const cRankPreset& p) {
    // dst starts as a copy of src, so any sample the rank filter does not write keeps the input's
    // value.
    ops::copyInto(src, dst);
    src->rankRangeFilter(p.radius, p.threshold, p.rankA, p.rankB, 0, 8, dst);
}

// The N, S, W, E neighbours of image position (x, y), each read as a cursor placed there would
// read it: outside the block every one of them is the edge pixel.
struct cCross {
    int64_t n, s, w, e;
};
cCross crossL(const cPixelBlock* b, int32_t x, int32_t y) {
    auto at = [&](int dx, int dy) {
        // Only the first sample (L) of each neighbour is read. It is widened to 64 bits for the
        // rule's arithmetic.
        return int64_t(*reinterpret_cast<const int32_t*>(ops::neighbourAt(b, x, y, dx, dy)));
    };
    return {at(0, -1), at(0, 1), at(-1, 0), at(1, 0)};
}

void impulse(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    // With the defaults, impulseFlatness 70 gives a flatness limit of 50 - 35 = 15, and
    // impulseLevel 55 gives an offset of (10 - 13) * 256 = -768. The 64-bit forms keep extreme
    // settings from overflowing.
    const step2::cImpulse rule{50 - int64_t(st.impulseFlatness) / 2, (10 - int64_t(st.impulseLevel) / 4) * 256};
    // The row kernel handles the whole call when it can. When it returns false, the per-pixel walk
    // below does the same work.
    if (step2::impulseRows(rule, src, dst)) return;
    ops::walkFrame(src, dst, [&](cPixel& a, cPixel& d, int32_t x, int32_t y) {
        const cCross q = crossL(src, x, y);
        const int32_t out = rule(a.s32(0), q.n, q.s, q.w, q.e);
        // Only L is filtered; a and b pass through unchanged.
        const int32_t av = a.s32(1), bv = a.s32(2);
        d.s32(0) = out;
        d.s32(1) = av;
        d.s32(2) = bv;
    });
}

void medianRankBlend(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    // With the defaults, smoothStrength4 50 gives k = 5 and a threshold of 5 + 5 + 1 = 11,
    // saturated to 32 bits for extreme settings.
    const int64_t k = 10 - int64_t(st.smoothStrength4) / 10;
    step2::medianRankBlend(k, ops::saturate32(int64_t(st.smoothThreshold4) + k + 1), src, dst);
}

void lightBlur(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    // All three channels are blurred into dst first. Only L is then mixed back toward the input,
    // so a and b stay blurred. The default edgeLimit5 of 15 gives a limit of 7 through integer
    // halving.
    src->blur(1.0, dst);
    const int64_t limit = st.edgeLimit5 / 2, keep = st.lumaKeepPercent5;
    if (step2::edgeMixLines(src, dst, limit, keep)) return;
    ops::forEachPixel<2>({src, dst}, [&](int32_t** p) { p[1][0] = step2::edgeMix<int64_t>(p[0][0], p[1][0], limit, keep); });
}

void referenceShrink(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    ops::copyInto(src, dst);
    // The default waveletStrength7 of 100 gives h = 50, so the three levels are shrunk with
    // thresholds 30, 20 and 10.
    const int64_t h = st.waveletStrength7 / 2;
    step2::waveletShrink3(src, dst, ops::saturate32(h * 60 / 100), ops::saturate32(h * 40 / 100),
                          ops::saturate32(h * 20 / 100), 0);
    // A tolerance with q + 2 = 0 (colourTolerance7 of -3 or -4) would divide by zero; it is taken as 1.
    int64_t div = 2 * int64_t(st.colourTolerance7) / 3 + 2;
    if (div == 0) div = 1;
    // The reference colour is given in units of 256, so the defaults 40, 50, 70 become 10240,
    // 12800, 17920 before the conversion to Lab.
    const int64_t R = int64_t(st.referenceRed7) * 256, G = int64_t(st.referenceGreen7) * 256,
                  B = int64_t(st.referenceBlue7) * 256;
    const int64_t Lr = KERNEL::lab::labL(R, G, B), ar = KERNEL::lab::labA(R, B), br = KERNEL::lab::labB(G, B);
    ops::forEachPixel<2>({src, dst}, [&](int32_t** p) {
        // The distance is measured on the input pixel: a and b count in full, L at half, and the
        // sum is halved. With colourTolerance7 at 100, div is 68. A distance of 1360 gives w = 0,
        // which keeps the shrunk L. A distance of 8160 gives w = 100, which restores the input L.
        const int64_t dist = (std::llabs(ar - p[0][1]) + std::llabs(Lr - p[0][0]) / 2 + std::llabs(br - p[0][2])) / 2;
        const int64_t w = std::clamp<int64_t>(dist / div - 20, 0, 100);
        p[1][0] = ops::saturate32(((100 - w) * p[1][0] + w * p[0][0]) / 100);
        // a and b are always taken from src, whatever the shrink left in dst.
        p[1][1] = p[0][1];
        p[1][2] = p[0][2];
    });
}

// blur(sigma) into dst, then L = (kSrc * src.L + kBlur * blurred L) / kDiv; a and b stay blurred.
template <int64_t kSrc, int64_t kBlur, int64_t kDiv>
void blurMixL(cPixelBlock* src, cPixelBlock* dst, double sigma) {
    // For example, blurKeepTwoThirdsL uses <2, 1, 3>, so its L is (2 * input + blurred) / 3.
    src->blur(sigma, dst);
    ops::forEachPixel<2>({src, dst},
                         [](int32_t** p) { p[1][0] = int32_t(step2::lumaMix<kSrc, kBlur, kDiv, int64_t>(p[0][0], p[1][0])); });
}

// A working block W of src's geometry, filled by fill(W), then per pixel mix(src, dst, W).
template <class Fill, class Mix>
void throughWorkingBlock(cPixelBlock* src, cPixelBlock* dst, Fill&& fill, Mix&& mix) {
    // The mix lambda receives p[0] as src, p[1] as dst and p[2] as W.
    ops::BlockPtr W = ops::lockedEmpty(src);
    fill(W.get());
    ops::forEachPixel<3>({src, dst, W.get()}, mix);
}

using cRun = void (*)(const cStep2&, cPixelBlock* src, cPixelBlock* dst);

void lumaMedian(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    ops::copyInto(src, dst);
    // The default lumaMedianKeep of 8 gives a median threshold of 31 - 8 = 23.
    src->medianFilter(st.lumaMedianRadius, ops::saturate32(31 - int64_t(st.lumaMedianKeep)), 0, 8, dst);
}
void rank3(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    rankPreset(src, dst, presetRow(kRank3, st.rankPreset3));
}
void rank6(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    rankPreset(src, dst, presetRow(kRank6, st.rankPreset6));
}
void rankWide(const cStep2&, cPixelBlock* src, cPixelBlock* dst) { rankPreset(src, dst, {4, 255, 75, 7}); }

void layeredOrWavelet(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    // Presets 0 and 1 are the layered smoothing that kPreset9OnCells lists, and 2 and 3 are the
    // three- and five-level wavelets, matching the four entries of kPreset9Reach. Any other value
    // copies the image.
    switch (st.preset9) {
        case 0: step2::layeredSmooth(src, dst, 3, 3, 4, 2, 2, 2, 5, 40, 0); return;
        case 1: step2::layeredSmooth(src, dst, 3, 4, 6, 2, 2, 3, 10, 60, 0); return;
        case 2: step2::waveletShrink3(src, dst, 15, 10, 4, 0); return;
        case 3: step2::waveletShrink5(src, dst, 40, 25, 10, 5, 5, 0); return;
        default: src->copyTo(dst); return;
    }
}

void blurHalfL(const cStep2&, cPixelBlock* src, cPixelBlock* dst) { blurMixL<1, 1, 2>(src, dst, cStep2::kBlurHalfSigma); }
void blurTwoThirdsL(const cStep2&, cPixelBlock* src, cPixelBlock* dst) { blurMixL<1, 2, 3>(src, dst, cStep2::kBlurThirdSigma); }
void blurKeepTwoThirdsL(const cStep2&, cPixelBlock* src, cPixelBlock* dst) {
    blurMixL<2, 1, 3>(src, dst, cStep2::kBlurKeepSigma);
}

void wavelet5(const cStep2&, cPixelBlock* src, cPixelBlock* dst) {
    step2::waveletShrink5(src, dst, 30, 25, 15, 10, 5, 0);
}
void wavelet3(const cStep2&, cPixelBlock* src, cPixelBlock* dst) { step2::waveletShrink3(src, dst, 5, 3, 2, 0); }

void mixedWavelet(const cStep2&, cPixelBlock* src, cPixelBlock* dst) {
    static constexpr step2::cWaveletMix kMix{3, 7, 10};
    // The fast path mixes as it goes, without the working block and its copy.
    if (step2::waveletShrink5Mixed(src, dst, 60, 45, 25, 20, 15, kMix)) return;
    throughWorkingBlock(
        src, dst,
        [&](cPixelBlock* W) {
            // W starts as src, so whatever the shrink does not write holds the input.
            src->copyTo(W);
            step2::waveletShrink5(src, W, 60, 45, 25, 20, 15, 0);
        },
        [](int32_t** p) {
            // dst's L comes from kMix.L of the input L and the shrunk L. a and b come from the
            // input.
            p[1][0] = kMix.L(p[0][0], p[2][0]);
            p[1][1] = p[0][1];
            p[1][2] = p[0][2];
        });
}

// The held modes' pixel in 64 bits, saturated back: a stage before may hand on any 32-bit value.
template <class Hold>
void holdPixel(const int32_t* in, const int32_t* blurred, int32_t* out) {
    int64_t L = 0, A = 0, B = 0;
    // The results land in locals and are written to out only afterwards. This lets out be the same
    // pixel as blurred, which is how chromaBlurHeld calls it.
    Hold::template apply<int64_t>(in[0], in[1], in[2], blurred[0], blurred[1], blurred[2], L, A, B);
    out[0] = ops::saturate32(L);
    out[1] = ops::saturate32(A);
    out[2] = ops::saturate32(B);
}

void chromaBlurHeld(const cStep2&, cPixelBlock* src, cPixelBlock* dst) {
    // The blurred pixel in dst is both the hold's blurred input and its output.
    src->blur(cStep2::kChromaHeldSigma, dst);
    ops::forEachPixel<2>({src, dst}, [](int32_t** p) { holdPixel<step2::cChromaHold>(p[0], p[1], p[1]); });
}

void wideBlurHeld(const cStep2&, cPixelBlock* src, cPixelBlock* dst) {
    ops::copyInto(src, dst);
    throughWorkingBlock(
        src, dst,
        [&](cPixelBlock* W) {
            src->copyTo(W);
            // The wide blur into W leaves dst untouched for the hold, which reads src and W and
            // writes dst.
            src->blur(cStep2::kWideHeldSigma, W);
        },
        [](int32_t** p) { holdPixel<step2::cWideHold>(p[0], p[2], p[1]); });
}

// The whole result is made before dst, which may be src, is written.
void dctGuidedWide(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    // impulseLevel is the noise sigma here, in units of 16 of L. 12 is the chroma window radius
    // for wide blotches.
    step2::cDctGuided(src, st.impulseLevel, kDctWideChroma).writeTo(dst);
}
void dctGuidedFine(const cStep2& st, cPixelBlock* src, cPixelBlock* dst) {
    step2::cDctGuided(src, st.impulseLevel, kDctFineChroma).writeTo(dst);
}

// The functions of kStep2Modes' rows, in the rows' order and by their names.
struct cBinding {
    std::string_view name;
    cRun run;
};
// Process indexes this table by a row's position in kStep2Modes. A new mode needs an entry here at
// the same place and under the same name as its row.
constexpr cBinding kRuns[] = {
    {"impulse", impulse},
    {"lumaMedian", lumaMedian},
    {"rank3", rank3},
    {"medianRankBlend", medianRankBlend},
    {"lightBlur", lightBlur},
    {"rank6", rank6},
    {"referenceShrink", referenceShrink},
    {"layeredOrWavelet", layeredOrWavelet},
    {"blurHalfL", blurHalfL},
    {"blurTwoThirdsL", blurTwoThirdsL},
    {"wavelet5", wavelet5},
    {"rankWide", rankWide},
    {"blurKeepTwoThirdsL", blurKeepTwoThirdsL},
    {"wavelet3", wavelet3},
    {"mixedWavelet", mixedWavelet},
    {"chromaBlurHeld", chromaBlurHeld},
    {"wideBlurHeld", wideBlurHeld},
    {"dctGuidedWide", dctGuidedWide},
    {"dctGuidedFine", dctGuidedFine},
};
constexpr bool bindsEveryRow() {
    if (std::size(kRuns) != std::size(kStep2Modes)) return false;
    for (size_t i = 0; i < std::size(kRuns); ++i)
        if (kRuns[i].name != kStep2Modes[i].name) return false;
    return true;
}
static_assert(bindsEveryRow(), "one function per row of kStep2Modes, in its order and by its name");

}  // namespace

void cStep2::Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) {
    // The clock starts before the mode test, so bypassed calls are timed as well.
    KERNEL::timing::cStageClock clock(KERNEL::timing::kStep2);
    // Mode 0 returns without writing dst, unlike unlisted numbers, which copy src into dst.
    if (mode == 0) return;
    if (const cStep2Mode* row = findStep2Mode(mode)) {
        // The pointer difference gives the row's index, and bindsEveryRow guarantees kRuns holds
        // that mode's function at the same index.
        kRuns[size_t(row - std::begin(kStep2Modes))].run(*this, src, dst);
        return;
    }
    // Numbers without a row: dst becomes a copy of src.
    src->copyTo(dst);
}
