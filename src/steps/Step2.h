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
    // The default mode: a blur of kBlurKeepSigma, then L = (blurred L + 2 x input L) / 3. The fused
    // tile path (ShadowChainFast) computes the same from these constants.
    static constexpr int32_t kBlurKeepMode = 104;
    // The border GetBorder gives the default mode.
    static constexpr int32_t kReach = steps::reach::step2Border(kBlurKeepMode, 0, 0);
    static constexpr double kBlurKeepSigma = 6.0;
    // Mode 100: the same blur, then L = (blurred L + input L) / 2; mode 101: blur(5), then
    // L = (2 x blurred L + input L) / 3. The fused path takes both too.
    static constexpr int32_t kBlurHalfMode = 100;
    static constexpr double kBlurHalfSigma = 6.0;
    static constexpr int32_t kBlurThirdMode = 101;
    static constexpr double kBlurThirdSigma = 5.0;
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

}  // namespace step2
