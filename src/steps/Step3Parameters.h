// Step 3's settings: one row per field, in settings-text order (its mode follows them).
#pragma once

#include <array>

#include "steps/ParameterRow.h"

// cStep3::Process reads each field only in the mode its row names, so changing one field never
// affects another mode's output.
struct cStep3Fields {
    cStep3Fields();

    // Process passes this as the mix: 20 moves a sample of 1000 with a graded value of 2000 to
    // 1000 + 1000 * 20 / 100 = 1200. Outside ±1000 every pixel takes the 64-bit rule.
    int32_t gradeMix;
    int32_t saturationPercent;
    // This gives the per-channel bias (warmth - 100) * 3840 / 100 for red, * 512 for green and
    // (100 - warmth) * 4352 for blue. For example, 110 gives {384, 51, -435}.
    int32_t warmthPercent;
    int32_t shiftStrength3;
    // Process adds base - 228 to each level. With the defaults the amounts are R 92, G 52 and B
    // -88.
    int32_t shiftBase3;
    int32_t shiftLevelR3;
    int32_t shiftLevelG3;
    int32_t shiftLevelB3;
    int32_t shiftStrength4;
    // Process subtracts each level from base + 28. With the defaults the amounts are R -92, G -52
    // and B 88, so mode 4 is mode 3 negated.
    int32_t shiftBase4;
    int32_t shiftLevelR4;
    int32_t shiftLevelG4;
    int32_t shiftLevelB4;
    // A value outside 0..3 leaves all three amounts at 0, so only the grain remains.
    int32_t toneSelector;
    // The amount per channel is the toning's weight times this value over 100. For toning 0 at 50
    // this gives {10, 5, -10}.
    int32_t toneAmount0;
    int32_t toneAmount1;
    int32_t toneAmount2;
    int32_t toneAmount3;
};

inline constexpr auto kStep3Rows = std::to_array<cParameterRow<cStep3Fields>>({
    {"gradeMix", &cStep3Fields::gradeMix, 20, "mode 1: percent of the graded value mixed into the pixel"},
    {"saturationPercent", &cStep3Fields::saturationPercent, 100, "mode 2: saturation in percent (100 = unchanged)"},
    {"warmthPercent", &cStep3Fields::warmthPercent, 100, "mode 2: colour bias (100 = none, above warmer, below cooler)"},
    {"shiftStrength3", &cStep3Fields::shiftStrength3, 100, "mode 3: overall strength of the midtone shift"},
    {"shiftBase3", &cStep3Fields::shiftBase3, 100, "mode 3: common level added to the three channel levels"},
    {"shiftLevelR3", &cStep3Fields::shiftLevelR3, 220, "mode 3: level of red"},
    {"shiftLevelG3", &cStep3Fields::shiftLevelG3, 180, "mode 3: level of green"},
    {"shiftLevelB3", &cStep3Fields::shiftLevelB3, 40, "mode 3: level of blue"},
    {"shiftStrength4", &cStep3Fields::shiftStrength4, 100, "mode 4: overall strength of the midtone shift"},
    {"shiftBase4", &cStep3Fields::shiftBase4, 100, "mode 4: common level from which the channel levels are subtracted"},
    {"shiftLevelR4", &cStep3Fields::shiftLevelR4, 220, "mode 4: level of red"},
    {"shiftLevelG4", &cStep3Fields::shiftLevelG4, 180, "mode 4: level of green"},
    {"shiftLevelB4", &cStep3Fields::shiftLevelB4, 40, "mode 4: level of blue"},
    {"toneSelector", &cStep3Fields::toneSelector, 0, "mode 5: which of the four tonings (0..3)"},
    {"toneAmount0", &cStep3Fields::toneAmount0, 50, "mode 5: strength of toning 0"},
    {"toneAmount1", &cStep3Fields::toneAmount1, 50, "mode 5: strength of toning 1"},
    {"toneAmount2", &cStep3Fields::toneAmount2, 50, "mode 5: strength of toning 2"},
    {"toneAmount3", &cStep3Fields::toneAmount3, 50, "mode 5: strength of toning 3"},
});

// The modes that work (Step3Process.cpp); any other number hands the image on.
inline constexpr int32_t kStep3Modes[] = {1, 2, 3, 4, 5};

inline constexpr cModeRow kStep3Mode{
    0, "step 3 variant on RGB (colour grade, saturation, shifts, toned grain); 0 bypasses"};

// Each field starts at its row's default, so a fresh object matches the table.
inline cStep3Fields::cStep3Fields() { applyDefaults<cStep3Fields>(*this, kStep3Rows); }
