// Step 4 of the shadow chain, on RGB: per-pixel levels, tone curves and grain.
#pragma once

#include <cstdint>

#include "steps/Step4Parameters.h"
#include "steps/StepComponent.h"
#include "steps/fast/CurveTable.h"

namespace KERNEL {
class cPixelBlock;
}

// The settings fields come from cStep4Fields (steps/Step4Parameters.h).
class cStep4 : public cStepComponent, public cStep4Fields {
public:
    // (user pointer, host, value for the step frame, unused)
    cStep4(void* user, KERNEL::cHost* host, void* stepValue, void* unused);

    void BindNode(KERNEL::__cFilterComponent__* node) override;
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;

private:
    void* user;
    steps::cCurveTable curveTable;  // the sine curve of the curve modes, kept from tile to tile
};
