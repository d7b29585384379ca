// Step 1's settings: one row per field, in settings-text order (its mode follows them).
#pragma once

#include <array>

#include "steps/ParameterRow.h"

struct cStep1Fields {
    cStep1Fields();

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

inline cStep1Fields::cStep1Fields() { applyDefaults<cStep1Fields>(*this, kStep1Rows); }
