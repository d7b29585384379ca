// Step 2's settings: one row per field, in settings-text order (its mode follows them).
#pragma once

#include <array>
#include <span>

#include "steps/ParameterRow.h"

struct cStep2Fields {
    constexpr cStep2Fields();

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
    {"impulseLevel", &cStep2Fields::impulseLevel, 55,
     "mode 1: impulse offset = (10 - value / 4) * 256; modes 110, 111: the noise's sigma in white, in units of 16 of L"},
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
    104, "step 2 variant on Lab (impulse, median, rank, blur, wavelet); 104 = blur 6 px, keep 2/3 of L; 0 bypasses; "
         "extensions: 110, 111 = L by DCT shrinkage for the noise level impulseLevel, chroma guided by it (110 wide, 111 fine)"};

constexpr cStep2Fields::cStep2Fields() { applyDefaults<cStep2Fields>(*this, kStep2Rows); }

// The per-pixel pass the fused tile path (steps/fast/FusedModes.h) runs after its box blur, for the modes
// it takes: L mixed from the input's and the blurred L, or every channel held near the input's.
enum class cFusedMix : uint8_t { none, keepTwoThirds, half, blurTwoThirds, chromaHeld, wideHeld };

// One row per mode: its number; the function that runs it (Step2Process.cpp binds it by this name);
// how far its result depends on the input around a pixel: `reach` pixels, or the window radius
// `radius` sets, or by the preset `preset` picks (a preset outside the list copies the image);
// whether its specified border is the wide blur's; the fused path's mix; the fields it reads; the
// presets that spend a budget per 20 x 20 cell anchored on the image (cells reach past `reach`:
// tiles keep their cores on the cells' grid, the command warns where a selection does not).
struct cStep2Mode {
    int32_t number;
    const char* name;
    int32_t reach = 0;
    int32_t cStep2Fields::*radius = nullptr;
    int32_t cStep2Fields::*preset = nullptr;
    std::span<const int32_t> presetReach = {};
    bool wideBorder = false;
    cFusedMix fused = cFusedMix::none;
    std::array<int32_t cStep2Fields::*, 5> reads = {};
    std::span<const int32_t> cellPresets = {};

    constexpr bool onCells(const cStep2Fields& f) const {
        for (int32_t p : cellPresets)
            if (preset != nullptr && f.*preset == p) return true;
        return false;
    }
};
inline constexpr int32_t kStep2CellSize = 20;

// Mode 9's presets: blur(2) or a rank radius 3, then a rank radius 2 (the layered smoothing, on
// cells); three and five wavelet levels.
inline constexpr int32_t kPreset9Reach[] = {4 + 2, 4 + 2, 1 + 2 + 4, 1 + 2 + 4 + 8 + 16};
inline constexpr int32_t kPreset9OnCells[] = {0, 1};

// The extensions' DCT windows reach 7 pixels; their chroma windows' radius is 12 in 110 (for
// blotches) and 4 in 111 (fine colour noise); what the guide leaves out of the chroma is weighed
// over windows of radius 2 about each pixel.
inline constexpr int32_t kDctWindowReach = 7, kDctWideChroma = 12, kDctFineChroma = 4, kDctResidualRadius = 4;

// Blur(sigma) reaches its box radius twice (sigma 5 and 6: boxes of radius 5 and 6); rank presets
// have radius 4 at most (mode 6: 3); a wavelet of n levels reaches 2^n - 1.
inline constexpr cStep2Mode kStep2Modes[] = {
    {.number = 1, .name = "impulse", .reach = 1,
     .reads = {&cStep2Fields::impulseLevel, &cStep2Fields::impulseFlatness}},
    {.number = 2, .name = "lumaMedian", .radius = &cStep2Fields::lumaMedianRadius,
     .reads = {&cStep2Fields::lumaMedianRadius, &cStep2Fields::lumaMedianKeep}},
    {.number = 3, .name = "rank3", .reach = 4, .reads = {&cStep2Fields::rankPreset3}},
    {.number = 4, .name = "medianRankBlend", .reach = 3,
     .reads = {&cStep2Fields::smoothThreshold4, &cStep2Fields::smoothStrength4}},
    {.number = 5, .name = "lightBlur", .reach = 3, .reads = {&cStep2Fields::edgeLimit5, &cStep2Fields::lumaKeepPercent5}},
    {.number = 6, .name = "rank6", .reach = 3, .reads = {&cStep2Fields::rankPreset6}},
    {.number = 7, .name = "referenceShrink", .reach = 1 + 2 + 4,
     .reads = {&cStep2Fields::colourTolerance7, &cStep2Fields::waveletStrength7, &cStep2Fields::referenceRed7,
               &cStep2Fields::referenceGreen7, &cStep2Fields::referenceBlue7}},
    {.number = 9, .name = "layeredOrWavelet", .preset = &cStep2Fields::preset9, .presetReach = kPreset9Reach,
     .reads = {&cStep2Fields::preset9}, .cellPresets = kPreset9OnCells},
    {.number = 100, .name = "blurHalfL", .reach = 2 * 6, .fused = cFusedMix::half},
    {.number = 101, .name = "blurTwoThirdsL", .reach = 2 * 5, .fused = cFusedMix::blurTwoThirds},
    {.number = 102, .name = "wavelet5", .reach = 1 + 2 + 4 + 8 + 16},
    {.number = 103, .name = "rankWide", .reach = 4},
    {.number = 104, .name = "blurKeepTwoThirdsL", .reach = 2 * 6, .fused = cFusedMix::keepTwoThirds},
    {.number = 105, .name = "wavelet3", .reach = 1 + 2 + 4},
    {.number = 106, .name = "mixedWavelet", .reach = 1 + 2 + 4 + 8 + 16},
    {.number = 107, .name = "chromaBlurHeld", .reach = 2 * 5, .fused = cFusedMix::chromaHeld},
    {.number = 108, .name = "wideBlurHeld", .reach = 2 * 20, .wideBorder = true, .fused = cFusedMix::wideHeld},
    // Extensions, numbered apart from the specified modes: L by DCT shrinkage of 8 x 8 windows, the
    // noise's sigma from impulseLevel; a and b by a guided filter on that L, reaching twice its radius,
    // and what it leaves out where that stands above the noise.
    {.number = 110, .name = "dctGuidedWide", .reach = kDctWindowReach + 2 * kDctWideChroma + kDctResidualRadius, .reads = {&cStep2Fields::impulseLevel}},
    {.number = 111, .name = "dctGuidedFine", .reach = kDctWindowReach + 2 * kDctFineChroma + kDctResidualRadius, .reads = {&cStep2Fields::impulseLevel}},
};

// The place of `mode`'s row; -1 for 0 and the numbers that hand the image on. Constant
// expressions use this: GCC's sanitizer builds refuse a null test of a pointer into the table there.
constexpr int step2ModeIndex(int32_t mode) {
    for (size_t i = 0; i < std::size(kStep2Modes); ++i)
        if (kStep2Modes[i].number == mode) return int(i);
    return -1;
}

// The row of `mode`; null for 0 and the numbers that hand the image on.
constexpr const cStep2Mode* findStep2Mode(int32_t mode) {
    const int i = step2ModeIndex(mode);
    return i < 0 ? nullptr : &kStep2Modes[size_t(i)];
}

// The mode whose fused pass is `mix`.
constexpr int32_t step2ModeFused(cFusedMix mix) {
    for (const cStep2Mode& row : kStep2Modes)
        if (row.fused == mix) return row.number;
    return 0;
}
