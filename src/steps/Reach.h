// How far the first two steps read around a pixel, and the borders they report from it, read off
// their mode tables (Step1Parameters.h, Step2Parameters.h). A tile's core is seam-free when every
// pixel it depends on was computed inside the tile: step 2 reads its input up to step2Reach pixels
// out, step 1 its own up to step1Reach, and the Lab conversion (like step 1) covers the core
// widened by both borders, at most the tile margin. Header only: the command checks settings with
// it without linking the steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "steps/Step1Parameters.h"
#include "steps/Step2Parameters.h"
#include "steps/Tiling.h"

namespace steps::reach {

constexpr int32_t kTileMargin = tiling::kTileMargin;
constexpr int32_t kStep1Border = 10;
// Step 2's border never takes step 1's ten pixels out of the margin.
constexpr int32_t kStep2MaxBorder = kTileMargin - kStep1Border;
// Window radii are clamped to this many stored pixels by the block operations.
constexpr int32_t kMaxRadius = 150;

constexpr int32_t windowRadius(int32_t r) { return r < 1 ? 0 : std::min(r, kMaxRadius); }

// What step 1 does in `mode` with these settings: none of it for a number without a row, a
// copying row, or a preset outside the list.
struct cStep1Setting {
    bool median = false;
    int32_t radius = 0;
    bool limited = false;
    int64_t limit = 0;  // may be negative (a percentage above 100)
    bool grid = false;
};
constexpr cStep1Setting step1Setting(int32_t mode, const cStep1Fields& f) {
    const cStep1Mode* row = findStep1Mode(mode);
    if (row == nullptr || row->copies) return {};
    if (row->preset != nullptr) {
        const int32_t p = f.*row->preset;
        if (p < 0 || size_t(p) >= row->presets.size()) return {};
        const cStep1Preset& q = row->presets[size_t(p)];
        return {true, q.medianRadius, true, q.limit, q.grid};
    }
    const int32_t radius = row->radius != nullptr ? f.*row->radius : row->medianRadius;
    if (row->limitPercent != nullptr) return {true, radius, true, (100 - int64_t(f.*row->limitPercent)) * 128, row->grid};
    return {true, radius, row->limit >= 0, row->limit >= 0 ? row->limit : 0, row->grid};
}

// The grid passes reach two pixels across a cell edge and the speck pass one more.
constexpr int32_t step1Reach(int32_t mode, const cStep1Fields& f) {
    const cStep1Setting s = step1Setting(mode, f);
    return windowRadius(s.radius) + (s.grid ? 3 : 0);
}

// Pixels a step-2 result depends on around it; for the wavelet forms also how far their level
// blocks must be computed (one less than the reach).
constexpr int32_t step2Reach(int32_t mode, const cStep2Fields& f) {
    const int i = step2ModeIndex(mode);
    if (i < 0) return 0;
    const cStep2Mode& row = kStep2Modes[size_t(i)];
    if (row.preset != nullptr) {
        const int32_t p = f.*row.preset;
        return p >= 0 && size_t(p) < row.presetReach.size() ? row.presetReach[size_t(p)] : 0;
    }
    return row.radius != nullptr ? windowRadius(f.*row.radius) : row.reach;
}

// Step 1's widest fixed setting (a combined number's median and the grid passes) reads this many
// pixels more than its border; step 2 leaves room for that where it widens its own.
constexpr int32_t step1PresetOverhang() {
    int32_t widest = 0;
    for (const cStep1Mode& row : kStep1Modes)
        if (row.radius == nullptr && row.preset == nullptr)
            widest = std::max(widest, windowRadius(row.medianRadius) + (row.grid ? 3 : 0));
    return widest - kStep1Border;
}
constexpr int32_t kStep1PresetOverhang = step1PresetOverhang();

// Step 2's specified borders: the wide blur's, and every other mode's.
constexpr int32_t kStep2WideBorder = 30;
constexpr int32_t kStep2Border = 20;

// The specified border, widened to what the mode reads.
constexpr int32_t step2Border(int32_t mode, const cStep2Fields& f) {
    const int i = step2ModeIndex(mode);
    const int32_t specified = i >= 0 && kStep2Modes[size_t(i)].wideBorder ? kStep2WideBorder : kStep2Border;
    const int32_t wanted = step2Reach(mode, f) + kStep1PresetOverhang;
    return std::max(specified, std::min(wanted, kStep2MaxBorder));
}

// True when step 1's output reaches step 2's reach around every core pixel: both reaches together
// fit inside the area the Lab conversion covered.
inline bool seamFree(int32_t step1ReachPx, int32_t step2ReachPx, int32_t step2BorderPx) {
    return int64_t(step1ReachPx) + step2ReachPx <= int64_t(step2BorderPx) + kStep1Border;
}

}  // namespace steps::reach
