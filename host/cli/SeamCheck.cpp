#include "SeamCheck.h"

#include "steps/Reach.h"

namespace noctiva::cli {

using namespace noctiva::settings;

namespace {

namespace reach = steps::reach;

// Tiles have 200-pixel cores; a remainder of up to 250 pixels is the last tile.
constexpr int kTileCore = 200, kLastTileMax = 250;
// The budget pass of step 2's layered smoothing works on 20 x 20 cells anchored at multiples of 20.
constexpr int kBudgetCell = 20;

int32_t value(const ParameterValues& v, const char* name) { return v[std::size_t(findShadowParameter(name)->number)]; }

std::string named(const char* name, int32_t v) { return std::string(name) + " " + std::to_string(v); }

}  // namespace

std::optional<std::string> seamWarning(const ParameterValues& v, const host::Selection& area) {
    const bool tiledX = area.width > kLastTileMax, tiledY = area.height > kLastTileMax;
    if (!tiledX && !tiledY) return std::nullopt;
    const int32_t mode1 = value(v, "step1.mode"), mode2 = value(v, "step2.mode");
    const int32_t radius2 = value(v, "step2.lumaMedianRadius"), preset9 = value(v, "step2.preset9");
    const int32_t reach1 = reach::step1Reach(mode1, value(v, "step1.medianRadius1"), value(v, "step1.medianRadius2"),
                                             value(v, "step1.medianRadius4"), value(v, "step1.preset3"));
    const int32_t reach2 = reach::step2Reach(mode2, radius2, preset9);
    const std::string tail = " pixels around each pixel, more than the tiles' margins cover: tile edges may show";
    if (!reach::seamFree(reach1, reach2, reach::step2Border(mode2, radius2, preset9))) {
        // Name what reads farthest beyond its share: a radius if one is set, else the mode.
        std::string setting;
        if (mode2 == 2 && reach2 > reach::kStep2MaxBorder) setting = named("step2.lumaMedianRadius", radius2);
        else if (reach1 > reach::kStep1Border && (mode1 == 1 || mode1 == 2 || mode1 == 4)) {
            const char* field = mode1 == 1 ? "step1.medianRadius1" : mode1 == 2 ? "step1.medianRadius2"
                                                                                : "step1.medianRadius4";
            setting = named(field, value(v, field)) + " (step1.mode " + std::to_string(mode1) + ")";
        } else
            setting = named("step1.mode", mode1) + " with " + named("step2.mode", mode2);
        return "warning: " + setting + " reads " + std::to_string(int64_t(reach1) + reach2) + tail;
    }
    // The layered smoothing's cells stick out of a tile's core by up to 19 pixels, and its second
    // rank filter reads 2 more: the 20-pixel border falls one short when a core edge lies one pixel
    // past a cell edge or one before it. Cores start on the area's corner plus multiples of 200.
    const bool layered = mode2 == 9 && (preset9 == 0 || preset9 == 1);
    auto offGrid = [](int corner) {
        const int m = corner % kBudgetCell;
        return m == 1 || m == kBudgetCell - 1;
    };
    if (layered && ((tiledX && offGrid(area.x)) || (tiledY && offGrid(area.y))))
        return "warning: " + named("step2.mode", mode2) + " with " + named("step2.preset9", preset9) +
               " on a selection whose corner lies one pixel off a multiple of " + std::to_string(kBudgetCell) +
               ": tile edges may show";
    static_assert(kTileCore % kBudgetCell == 0, "tile cores start on the cell grid");
    return std::nullopt;
}

std::optional<std::string> seamWarning(const std::optional<std::string>& par1, const host::Selection& area) {
    ParameterValues values = defaultParameterValues();
    if (par1 && !readSettingsText(*par1, values)) return std::nullopt;  // the module ignores such a text
    return seamWarning(values, area);
}

}  // namespace noctiva::cli
