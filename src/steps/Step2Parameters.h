// Step 2's settings: one row per field, in settings-text order (its mode follows them).
#pragma once

#include <array>

#include "steps/ParameterRow.h"

struct cStep2Fields {
    cStep2Fields();

    int32_t impulseLevel;
    int32_t impulseFlatness;
    int32_t lumaMedianRadius;
    int32_t lumaMedianKeep;
    int32_t rankPreset3;
    int32_t smoothThreshold4;
    int32_t smoothStrength4;
    int32_t edgeLimit5;
    int32_t lumaKeepPercent5;
    int32_t rankPreset6;
    int32_t colourTolerance7;
    int32_t waveletStrength7;
    int32_t referenceRed7;
    int32_t referenceGreen7;
    int32_t referenceBlue7;
    int32_t preset9;
};

inline constexpr auto kStep2Rows = std::to_array<cParameterRow<cStep2Fields>>({
    {"impulseLevel", &cStep2Fields::impulseLevel, 55, "mode 1: impulse offset = (10 - value / 4) * 256"},
    {"impulseFlatness", &cStep2Fields::impulseFlatness, 70, "mode 1: flatness limit = 50 - value / 2"},
    {"lumaMedianRadius", &cStep2Fields::lumaMedianRadius, 1, "mode 2: radius of the L median"},
    {"lumaMedianKeep", &cStep2Fields::lumaMedianKeep, 8, "mode 2: median threshold = 31 - value"},
    {"rankPreset3", &cStep2Fields::rankPreset3, 2, "mode 3: row of the rank-filter presets"},
    {"smoothThreshold4", &cStep2Fields::smoothThreshold4, 5, "mode 4: median threshold = value + k + 1"},
    {"smoothStrength4", &cStep2Fields::smoothStrength4, 50, "mode 4: k = 10 - value / 10"},
    {"edgeLimit5", &cStep2Fields::edgeLimit5, 15, "mode 5: edge threshold = value / 2, in units of 256"},
    {"lumaKeepPercent5", &cStep2Fields::lumaKeepPercent5, 70, "mode 5: percent of the input L kept"},
    {"rankPreset6", &cStep2Fields::rankPreset6, 0, "mode 6: row of the rank-filter presets"},
    {"colourTolerance7", &cStep2Fields::colourTolerance7, 100, "mode 7: colour tolerance q = 2 * value / 3"},
    {"waveletStrength7", &cStep2Fields::waveletStrength7, 100, "mode 7: wavelet threshold h = value / 2"},
    {"referenceRed7", &cStep2Fields::referenceRed7, 40, "mode 7: reference colour, red in units of 256"},
    {"referenceGreen7", &cStep2Fields::referenceGreen7, 50, "mode 7: reference colour, green in units of 256"},
    {"referenceBlue7", &cStep2Fields::referenceBlue7, 70, "mode 7: reference colour, blue in units of 256"},
    {"preset9", &cStep2Fields::preset9, 0, "mode 9: preset of the layered smoothing and wavelet shrinkage"},
});

inline constexpr cModeRow kStep2Mode{
    104, "step 2 variant on Lab (impulse, median, rank, blur, wavelet); 104 = blur 6 px, keep 2/3 of L; 0 bypasses"};

inline cStep2Fields::cStep2Fields() { applyDefaults<cStep2Fields>(*this, kStep2Rows); }
