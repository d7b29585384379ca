// Which `mode` numbers (and which preset numbers of a preset mode) make each step work. A number
// outside these hands the image on unchanged; the steps' Process switches on the same numbers (a
// test holds the two together) and the command warns about such a number before a run.
#pragma once

#include <cstdint>

namespace step_modes {

constexpr int kStepCount = 4;

// Step 1 shares numbers 100 and up with step 2's combined settings; these it only copies.
constexpr bool Step1Copies(int32_t mode) {
    return mode == 0 || mode == 100 || mode == 101 || mode == 104 || mode == 107 || mode == 108;
}

// Whether `mode` of step `step` (1..4) does any work. 0 is the deliberate bypass.
constexpr bool ModeWorks(int step, int32_t mode) {
    switch (step) {
        case 1: return (mode >= 1 && mode <= 4) || (mode >= 100 && !Step1Copies(mode));
        case 2: return (mode >= 1 && mode <= 7) || mode == 9 || (mode >= 100 && mode <= 108);
        case 3:
        case 4: return mode >= 1 && mode <= 5;
        default: return false;
    }
}

// A mode that picks one of a list of presets, and the presets it has (others copy the image).
struct PresetMode {
    int step;
    int32_t mode;
    const char* presetParameter;  // readable name in the parameter table
    int32_t first, last;
};
inline constexpr PresetMode kPresetModes[] = {
    {1, 3, "step1.preset3", 0, 4},
    {2, 9, "step2.preset9", 0, 3},
};

}  // namespace step_modes
