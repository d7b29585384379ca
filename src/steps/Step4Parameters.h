// Step 4's settings: one row per field, in settings-text order (its mode follows them).
#pragma once

#include <array>

#include "steps/ParameterRow.h"

// cStep4 inherits these fields. BindNode binds them in kStep4Rows order and then mode, so the rows
// must keep the field order of the settings text.
struct cStep4Fields {
    cStep4Fields();

    // Process halves both levels into Levels. The defaults give a span of 256 and a gain of 1024,
    // which is the identity.
    int32_t blackLevel1;
    int32_t whiteLevel1;
    // The curve is cached in a table only on the fast path, and only while |strength * 60| < 2^31.
    int32_t curveStrength2;
    int32_t blackLevel2;
    int32_t whiteLevel2;
    // Row y gets the white level y * total / height and the black level total minus that.
    int32_t gradientLevel3;
    int32_t curveStrength3;
    // For example, 10 gives a black point of 2500.
    int32_t blackPoint5;
    // The stretch factor is 6553500 / (65535 - whiteCut - black). The defaults give 100.
    int32_t whitePoint5;
    // With toneBlue5 and toneRed5 both at 50, a1 is 0 and every amount is 0.
    int32_t toneRed5;
    int32_t toneBlue5;
    int32_t toneSelector4;
    // 50 gives a white cut of 2500 and amounts of 16 on each channel.
    int32_t liftAmount4;
    // 50 gives a black point of 2500 and amounts {-10, -12, -13}.
    int32_t darkenAmount4;
};

inline constexpr auto kStep4Rows = std::to_array<cParameterRow<cStep4Fields>>({
    {"blackLevel1", &cStep4Fields::blackLevel1, 0, "mode 1: black level, halved onto 0..255"},
    {"whiteLevel1", &cStep4Fields::whiteLevel1, 0, "mode 1: white level counted down from the top, halved"},
    {"curveStrength2", &cStep4Fields::curveStrength2, 0, "mode 2: amplitude of the sine tone curve"},
    {"blackLevel2", &cStep4Fields::blackLevel2, 0, "mode 2: black level, halved"},
    {"whiteLevel2", &cStep4Fields::whiteLevel2, 0, "mode 2: white level, halved"},
    {"gradientLevel3", &cStep4Fields::gradientLevel3, 0, "mode 3: total of black and white level, shared out from top to bottom"},
    {"curveStrength3", &cStep4Fields::curveStrength3, 0, "mode 3: amplitude of the inverted sine curve"},
    {"blackPoint5", &cStep4Fields::blackPoint5, 0, "modes 4, 5: black point in percent of 25000"},
    {"whitePoint5", &cStep4Fields::whitePoint5, 100, "modes 4, 5: white point; 100 = none, each unit below lowers it by 400"},
    {"toneRed5", &cStep4Fields::toneRed5, 50, "modes 4, 5: toning towards red (and half towards green); 50 = none"},
    {"toneBlue5", &cStep4Fields::toneBlue5, 50, "modes 4, 5: toning towards blue (and half towards green); 50 = none"},
    {"toneSelector4", &cStep4Fields::toneSelector4, 0, "mode 4: 0 = lift, 1 = darken, other = the mode-5 toning"},
    {"liftAmount4", &cStep4Fields::liftAmount4, 50, "mode 4, selector 0: strength of the lift"},
    {"darkenAmount4", &cStep4Fields::darkenAmount4, 50, "mode 4, selector 1: strength of the darkening"},
});

// The modes that work (Step4Process.cpp); any other number hands the image on.
inline constexpr int32_t kStep4Modes[] = {1, 2, 3, 4, 5};

inline constexpr cModeRow kStep4Mode{
    0, "step 4 variant on RGB (levels, tone curves, grain); 0 bypasses the step"};

inline cStep4Fields::cStep4Fields() { applyDefaults<cStep4Fields>(*this, kStep4Rows); }
