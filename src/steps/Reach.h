// How far the first two steps read around a pixel, and the borders they report from it. A tile's
// core is seam-free when every pixel it depends on was computed inside the tile: step 2 reads its
// input up to step2Reach pixels out, step 1 its own up to step1Reach, and the Lab conversion (like
// step 1) covers the core widened by both borders, at most the 50-pixel tile margin. Header only:
// the command checks settings with it without linking the steps.
#pragma once

#include <algorithm>
#include <cstdint>

namespace steps::reach {

constexpr int32_t kTileMargin = 50;
constexpr int32_t kStep1Border = 10;
// Step 2's border never takes step 1's ten pixels out of the margin.
constexpr int32_t kStep2MaxBorder = kTileMargin - kStep1Border;
// Window radii are clamped to this many stored pixels by the block operations.
constexpr int32_t kMaxRadius = 150;

constexpr int32_t windowRadius(int32_t r) { return r < 1 ? 0 : std::min(r, kMaxRadius); }

// Step 1's chroma median radius for a mode (0: no median), as its mode table gives it.
inline int32_t step1MedianRadius(int32_t mode, int32_t radius1, int32_t radius2, int32_t radius4, int32_t preset3) {
    switch (mode) {
        case 0: case 100: case 101: case 104: case 107: case 108: return 0;
        case 1: return radius1;
        case 2: return radius2;
        case 3: {
            constexpr int32_t kPreset3[] = {3, 4, 6, 9, 4};
            return preset3 >= 0 && preset3 <= 4 ? kPreset3[preset3] : 0;
        }
        case 4: return radius4;
        default: return mode >= 100 ? 8 : 0;
    }
}

inline bool step1SmoothsGrid(int32_t mode, int32_t preset3) {
    return mode == 4 || mode == 105 || (mode == 3 && preset3 == 4);
}

// The grid passes reach two pixels across a cell edge and the speck pass one more.
inline int32_t step1Reach(int32_t mode, int32_t radius1, int32_t radius2, int32_t radius4, int32_t preset3) {
    const int32_t median = windowRadius(step1MedianRadius(mode, radius1, radius2, radius4, preset3));
    return median + (step1SmoothsGrid(mode, preset3) ? 3 : 0);
}

// Pixels a step-2 result depends on around it; for the wavelet forms also how far their level
// blocks must be computed (one less than the reach). Rank presets have radius 4 at most (mode 6:
// 3); blur(sigma) reaches its box radius twice (sigma 1 and 2 by kernel: 3 and 4 pixels).
constexpr int32_t step2Reach(int32_t mode, int32_t lumaMedianRadius, int32_t preset9) {
    switch (mode) {
        case 1: return 1;
        case 2: return windowRadius(lumaMedianRadius);
        case 3: case 103: return 4;
        case 4: case 5: case 6: return 3;
        case 7: case 105: return 1 + 2 + 4;
        case 9:
            switch (preset9) {
                case 0: case 1: return 4 + 2;  // blur(2) or rank radius 3, then rank radius 2
                case 2: return 1 + 2 + 4;
                case 3: return 1 + 2 + 4 + 8 + 16;
                default: return 0;
            }
        case 100: case 104: return 2 * 6;
        case 101: case 107: return 2 * 5;
        case 102: case 106: return 1 + 2 + 4 + 8 + 16;
        case 108: return 2 * 20;
        default: return 0;
    }
}

// Step 1's widest fixed setting (mode 105: median radius 8 and the grid passes) reads one pixel
// more than its border; step 2 leaves room for that where it widens its own.
constexpr int32_t kStep1PresetOverhang = 8 + 3 - kStep1Border;

// Step 2's specified borders: the wide blur's, and every other mode's.
constexpr int32_t kStep2WideBorder = 30;
constexpr int32_t kStep2Border = 20;

// The specified border, widened to what the mode reads.
constexpr int32_t step2Border(int32_t mode, int32_t lumaMedianRadius, int32_t preset9) {
    const int32_t specified = mode == 108 ? kStep2WideBorder : kStep2Border;
    const int32_t wanted = step2Reach(mode, lumaMedianRadius, preset9) + kStep1PresetOverhang;
    return std::max(specified, std::min(wanted, kStep2MaxBorder));
}

// True when step 1's output reaches step 2's reach around every core pixel: both reaches together
// fit inside the area the Lab conversion covered.
inline bool seamFree(int32_t step1ReachPx, int32_t step2ReachPx, int32_t step2BorderPx) {
    return int64_t(step1ReachPx) + step2ReachPx <= int64_t(step2BorderPx) + kStep1Border;
}

}  // namespace steps::reach
