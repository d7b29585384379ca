// Step 2 of the shadow chain, on Lab: the noise filters (impulse, median, rank, blur, wavelet).
#pragma once

#include <cstdint>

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
    // Its filters reach 20 pixels, the wide variant 30.
    void GetBorder(int32_t& bx, int32_t& by) override;
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;

private:
    void* user;
};
