// Step 2 of the shadow chain, on Lab: the noise filters (impulse, median, rank, blur, wavelet).
#pragma once

#include <cstdint>

#include "steps/Reach.h"
#include "steps/Step2Parameters.h"
#include "steps/StepComponent.h"

namespace KERNEL {
class cPixelBlock;
}

// The settings fields come from cStep2Fields (steps/Step2Parameters.h).
class cStep2 : public cStepComponent, public cStep2Fields {
public:
    // (user pointer, host, value for the step frame, unused)
    cStep2(void* user, KERNEL::cHost* host, void* stepValue, void* unused);

    void BindNode(KERNEL::__cFilterComponent__* node) override;
    // 20 pixels, 30 for the wide blur, or more where the mode reads farther (up to 40).
    void GetBorder(int32_t& bx, int32_t& by) override;
    // The blur modes, which the fused tile path (steps/fast/DefaultChainTile) computes from these constants too.
    // The default: a blur of kBlurKeepSigma, then L = (blurred L + 2 x input L) / 3.
    static constexpr int32_t kBlurKeepMode = step2ModeFused(cFusedMix::keepTwoThirds);
    // The border GetBorder gives the default mode.
    static constexpr int32_t kReach = steps::reach::step2Border(kBlurKeepMode, cStep2Fields{});
    static constexpr double kBlurKeepSigma = 6.0;
    // The same blur, then L = (blurred L + input L) / 2; blur(5), then L = (2 x blurred L + input L) / 3.
    static constexpr int32_t kBlurHalfMode = step2ModeFused(cFusedMix::half);
    static constexpr double kBlurHalfSigma = 6.0;
    static constexpr int32_t kBlurThirdMode = step2ModeFused(cFusedMix::blurTwoThirds);
    static constexpr double kBlurThirdSigma = 5.0;
    // Blur(5), L back to the input's, a and b held near the input's; blur(20), every channel held
    // near the input's.
    static constexpr int32_t kChromaHeldMode = step2ModeFused(cFusedMix::chromaHeld);
    static constexpr double kChromaHeldSigma = 5.0;
    static constexpr int32_t kWideHeldMode = step2ModeFused(cFusedMix::wideHeld);
    static constexpr double kWideHeldSigma = 20.0;
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;

private:
    void* user;
};

namespace step2 {

// L of the blur modes: (kSrc x input L + kBlur x blurred L) / kDiv, in the caller's integer type
// (64-bit on the block path; unsigned 32-bit where both terms are known to lie in 0..65535).
template <int64_t kSrc, int64_t kBlur, int64_t kDiv, class I>
constexpr I lumaMix(I input, I blurred) {
    return (I(kSrc) * input + I(kBlur) * blurred) / I(kDiv);
}

// v clamped to centre - reach .. centre + reach. I must hold centre +- reach: the block path takes
// 64 bits, the fused path 32 (its values lie in 0..65535).
template <class I>
constexpr I heldNear(I v, I centre, I reach) {
    return v < centre - reach ? centre - reach : (v > centre + reach ? centre + reach : v);
}

// The held blur modes' pixel: the input (in*) and the blurred values (b*) give the output.
struct cChromaHold {  // kChromaHeldMode
    static constexpr int32_t kChroma = 2000;
    template <class I>
    static constexpr void apply(I inL, I inA, I inB, I, I bA, I bB, I& L, I& A, I& B) {
        L = inL;
        A = heldNear<I>(bA, inA, kChroma);
        B = heldNear<I>(bB, inB, kChroma);
    }
};
struct cWideHold {  // kWideHeldMode
    static constexpr int32_t kLuma = 300, kChroma = 1000;
    template <class I>
    static constexpr void apply(I inL, I inA, I inB, I bL, I bA, I bB, I& L, I& A, I& B) {
        L = heldNear<I>(bL, inL, kLuma);
        A = heldNear<I>(bA, inA, kChroma);
        B = heldNear<I>(bB, inB, kChroma);
    }
};

}  // namespace step2
