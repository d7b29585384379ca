// Step 1's settings: one row per field, in settings-text order (its mode follows them).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "steps/ParameterRow.h"

struct cStep1Fields {
    constexpr cStep1Fields();

    int32_t medianRadius1;
    int32_t medianRadius2;
    int32_t chromaLimitPercent;
    int32_t edgeStrength;
    int32_t medianRadius4;
    int32_t preset3;
};

inline constexpr auto kStep1Rows = std::to_array<cParameterRow<cStep1Fields>>({
    {"medianRadius1", &cStep1Fields::medianRadius1, 4, "mode 1: chroma median radius"},
    {"medianRadius2", &cStep1Fields::medianRadius2, 5, "mode 2: chroma median radius"},
    {"chromaLimitPercent", &cStep1Fields::chromaLimitPercent, 75, "mode 2: chroma limit = (100 - value) * 128"},
    {"edgeStrength", &cStep1Fields::edgeStrength, 100, "modes 4, 105: scale of the grid edge thresholds (60x and 300x)"},
    {"medianRadius4", &cStep1Fields::medianRadius4, 4, "mode 4: chroma median radius"},
    {"preset3", &cStep1Fields::preset3, 0, "mode 3: radius and limit preset"},
});

inline constexpr cModeRow kStep1Mode{0, "step 1 variant on Lab (chroma medians, grid edge smoothing); 0 bypasses the step"};

constexpr cStep1Fields::cStep1Fields() { applyDefaults<cStep1Fields>(*this, kStep1Rows); }

// What a mode of step 1 does: a chroma median of `medianRadius` (or the radius `radius` sets), a
// and b then held within `limit` of the input (-1: not held; or 128 per percent below 100 that
// `limitPercent` sets), and the grid passes on L; or all three from the preset `preset` picks
// (outside the list: none of them). Numbers from 100 on are the chain's combined settings, which
// step 2 shares; at some of them step 1 only copies.
struct cStep1Preset {
    int32_t medianRadius;
    int32_t limit;
    bool grid;
};
struct cStep1Mode {
    int32_t first, last;  // the numbers the row covers
    bool copies = false;
    int32_t medianRadius = 0;
    int32_t cStep1Fields::*radius = nullptr;
    int32_t limit = -1;
    int32_t cStep1Fields::*limitPercent = nullptr;
    bool grid = false;
    int32_t cStep1Fields::*preset = nullptr;
    std::span<const cStep1Preset> presets = {};
};

inline constexpr cStep1Preset kStep1Presets3[] = {{3, 640, false}, {4, 1280, false}, {6, 2560, false},
                                                  {9, 4480, false}, {4, 2560, true}};

inline constexpr cStep1Mode kStep1Modes[] = {
    {.first = 0, .last = 0, .copies = true},
    {.first = 1, .last = 1, .radius = &cStep1Fields::medianRadius1},
    {.first = 2, .last = 2, .radius = &cStep1Fields::medianRadius2, .limitPercent = &cStep1Fields::chromaLimitPercent},
    {.first = 3, .last = 3, .preset = &cStep1Fields::preset3, .presets = kStep1Presets3},
    {.first = 4, .last = 4, .radius = &cStep1Fields::medianRadius4, .limit = 2560, .grid = true},
    {.first = 100, .last = 101, .copies = true},
    {.first = 102, .last = 103, .medianRadius = 8, .limit = 2560},
    {.first = 104, .last = 104, .copies = true},
    {.first = 105, .last = 105, .medianRadius = 8, .limit = 2560, .grid = true},
    {.first = 106, .last = 106, .medianRadius = 8, .limit = 2560},
    {.first = 107, .last = 108, .copies = true},
    {.first = 109, .last = INT32_MAX, .medianRadius = 8, .limit = 2560},
};

// The row covering `mode`; null for the numbers that do nothing (the step then runs without a
// median and without the grid passes).
constexpr const cStep1Mode* findStep1Mode(int32_t mode) {
    for (const cStep1Mode& row : kStep1Modes)
        if (mode >= row.first && mode <= row.last) return &row;
    return nullptr;
}
