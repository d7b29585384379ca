// Step 1 of the shadow chain, on Lab: chroma medians and, in some modes, smoothing across the 8x8 grid edges of L.
#pragma once

#include <cstdint>

#include "kernel/Types.h"
#include "steps/Reach.h"
#include "steps/Step1Parameters.h"
#include "steps/StepComponent.h"

namespace KERNEL {
class cPixelBlock;
}

// The settings fields come from cStep1Fields (steps/Step1Parameters.h).
class cStep1 : public cStepComponent, public cStep1Fields {
public:
    // (user pointer, host, value for the step frame, unused)
    cStep1(void* user, KERNEL::cHost* host, void* stepValue, void* unused);

    void BindNode(KERNEL::__cFilterComponent__* node) override;
    // Its neighbourhood reaches kReach pixels.
    void GetBorder(int32_t& bx, int32_t& by) override;
    static constexpr int32_t kReach = steps::reach::kStep1Border;
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;

    // A caller that reads a and b of the result only inside `frame` (within the frame Process is
    // given) may say so: the fast path then filters the chroma there alone, and leaves dst's a and b
    // outside it as they were. L is done over the whole frame either way. Null: the whole frame.
    void SetChromaFrame(const KERNEL::cRect* frame) { chromaFrame = frame; }

private:
    void* user;
    const KERNEL::cRect* chromaFrame = nullptr;
};
