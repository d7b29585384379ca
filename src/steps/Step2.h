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
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;

private:
    void* user;
};
