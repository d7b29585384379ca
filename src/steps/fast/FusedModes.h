// The step 2 modes the fused tile path takes and the mix each one runs after the blur. The one
// place that lists them: the path's admission (`takes`), its working memory and its dispatch
// (`withMix`) all read this switch.
#pragma once

#include <cstdint>

#include "kernel/ops/BoxBlur.h"
#include "kernel/ops/Frame.h"
#include "steps/Reach.h"
#include "steps/Step1.h"
#include "steps/Step2.h"

namespace fused {

// Step 2's blur modes on this path: blur(sigma) is a box of 2r + 1 pixels, twice along each axis,
// then a per-pixel pass over the input and the blurred values. Step 2 asks for its mode's border
// around the core, and the Lab conversion, upstream of step 1, for both steps' borders.
template <int Sigma, int32_t Mode>
struct cBlurOf {
    static constexpr KERNEL::ops::cBoxGeometry kBox = KERNEL::ops::boxGeometry(float(Sigma), 1, KERNEL::ops::kMaxRadius);
    static_assert(kBox.passes == 2, "the fused path runs two box passes per axis");
    static_assert(Sigma >= 3, "the blur takes the box path at this sigma");
    static constexpr int32_t kR = kBox.r;
    static constexpr int32_t kN = kBox.n;
    static constexpr int32_t kBorder = steps::reach::step2Border(Mode, cStep2Fields{});
    static constexpr int32_t kLabBorder = cStep1::kReach + kBorder;
    static_assert(kLabBorder <= steps::reach::kTileMargin, "the Lab stage stays inside the tile's margin");
    static int32_t mean(int32_t sum) { return KERNEL::ops::boxMean(sum, kBox.f); }
};

// L = (kSrc x input L + kBlur x blurred L) / kDiv; a and b stay blurred.
template <int64_t S, int64_t B, int64_t D, int Sigma, int32_t Mode>
struct cMix : cBlurOf<Sigma, Mode> {
    static constexpr bool kHeld = false;
    static constexpr int64_t kSrc = S, kBlur = B, kDiv = D;
    // Both terms are >= 0 here: the unsigned division is the signed one and vectorises.
    static int32_t L(int32_t input, int32_t blurred) {
        return int32_t(step2::lumaMix<S, B, D, uint32_t>(uint32_t(input), uint32_t(blurred)));
    }
};
// Every channel from the input's and the blurred values by Hold (step2::cChromaHold, cWideHold):
// these mixes need the input's a and b too. Each is a clamp, so a repeat changes nothing.
template <class Hold, int Sigma, int32_t Mode>
struct cHeldMix : cBlurOf<Sigma, Mode> {
    static constexpr bool kHeld = true;
    static void apply(int32_t inL, int32_t inA, int32_t inB, int32_t bL, int32_t bA, int32_t bB, int32_t& L,
                      int32_t& A, int32_t& B) {
        Hold::template apply<int32_t>(inL, inA, inB, bL, bA, bB, L, A, B);
    }
};
using cKeepMix = cMix<2, 1, 3, 6, cStep2::kBlurKeepMode>;  // the default mode
using cHalfMix = cMix<1, 1, 2, 6, cStep2::kBlurHalfMode>;
using cThirdMix = cMix<1, 2, 3, 5, cStep2::kBlurThirdMode>;
using cChromaHeldMix = cHeldMix<step2::cChromaHold, 5, cStep2::kChromaHeldMode>;
using cWideHeldMix = cHeldMix<step2::cWideHold, 20, cStep2::kWideHeldMode>;
static_assert(cStep2::kBlurKeepSigma == 6.0 && cStep2::kBlurHalfSigma == 6.0 && cStep2::kBlurThirdSigma == 5.0);
static_assert(cStep2::kChromaHeldSigma == 5.0 && cStep2::kWideHeldSigma == 20.0);
static_assert(cKeepMix::kBorder == cStep2::kReach);

// Calls f(Mix{}) with the mix of `step2Mode`; false, calling nothing, for a mode this path does not take.
template <class F>
bool withMix(int32_t step2Mode, const F& f) {
    switch (step2Mode) {
        case cStep2::kBlurKeepMode: f(cKeepMix{}); return true;
        case cStep2::kBlurHalfMode: f(cHalfMix{}); return true;
        case cStep2::kBlurThirdMode: f(cThirdMix{}); return true;
        case cStep2::kChromaHeldMode: f(cChromaHeldMix{}); return true;
        case cStep2::kWideHeldMode: f(cWideHeldMix{}); return true;
        default: return false;
    }
}

inline bool takes(int32_t step2Mode) {
    return withMix(step2Mode, [](auto) {});
}

// The held mixes keep the input's whole Lab for the mix, the others its L alone.
inline bool keepsInputLab(int32_t step2Mode) {
    bool held = false;
    withMix(step2Mode, [&](auto mix) { held = decltype(mix)::kHeld; });
    return held;
}

}  // namespace fused
