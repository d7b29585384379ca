// Step 3 of the shadow chain, on RGB: per-pixel colour grading, shifts and toned grain.
#pragma once

#include <cstdint>

#include "steps/Step3Parameters.h"
#include "steps/StepComponent.h"

namespace KERNEL {
class cPixelBlock;
}

// The settings fields come from cStep3Fields (steps/Step3Parameters.h).
class cStep3 : public cStepComponent, public cStep3Fields {
public:
    // (user pointer, host, value for the step frame, unused)
    cStep3(void* user, KERNEL::cHost* host, void* stepValue, void* unused);

    void BindNode(KERNEL::__cFilterComponent__* node) override;
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;

private:
    void* user;
};
