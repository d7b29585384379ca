#include "settings/SeamCheck.h"

#include "steps/Reach.h"
#include "steps/StepModes.h"
#include "steps/Tiling.h"

namespace noctiva::settings {

namespace {

namespace reach = steps::reach;

using steps::tiling::kLastTileMax;
using steps::tiling::kTileSize;
constexpr int kBudgetCell = kStep2CellSize;

int32_t value(const ParameterValues& v, const std::string& name) {
    return v[std::size_t(findShadowParameter(name)->number)];
}

std::string named(const std::string& name, int32_t v) { return name + " " + std::to_string(v); }

// Step `step`'s fields as the values set them.
template <class Fields, std::size_t N>
Fields fieldsOf(const ParameterValues& v, int step, const std::array<cParameterRow<Fields>, N>& rows) {
    Fields fields;
    for (const auto& row : rows) fields.*row.member = value(v, step_modes::readableName(step, rows, row.member));
    return fields;
}

// "stepN.field value" for the window radius a mode's row reads its reach from.
template <class Fields, std::size_t N>
std::string radiusNamed(const ParameterValues& v, int step, const std::array<cParameterRow<Fields>, N>& rows,
                        int32_t Fields::*radius) {
    const std::string name = step_modes::readableName(step, rows, radius);
    return named(name, value(v, name));
}

}  // namespace

std::optional<std::string> seamWarning(const ParameterValues& v, const Area& area) {
    const bool tiledX = area.width > kLastTileMax, tiledY = area.height > kLastTileMax;
    if (!tiledX && !tiledY) return std::nullopt;
    const int32_t mode1 = value(v, "step1.mode"), mode2 = value(v, "step2.mode");
    const cStep1Fields step1 = fieldsOf(v, 1, kStep1Rows);
    const cStep2Fields step2 = fieldsOf(v, 2, kStep2Rows);
    const int32_t reach1 = reach::step1Reach(mode1, step1), reach2 = reach::step2Reach(mode2, step2);
    const std::string tail = " pixels around each pixel, more than the tiles' margins cover: tile edges may show";
    const cStep1Mode* row1 = findStep1Mode(mode1);
    const cStep2Mode* row2 = findStep2Mode(mode2);
    if (!reach::seamFree(reach1, reach2, reach::step2Border(mode2, step2))) {
        // Name what reads farthest beyond its share: a radius if one is set, else the mode.
        std::string setting;
        if (row2 != nullptr && row2->radius != nullptr && reach2 > reach::kStep2MaxBorder)
            setting = radiusNamed(v, 2, kStep2Rows, row2->radius);
        else if (reach1 > reach::kStep1Border && row1 != nullptr && row1->radius != nullptr)
            setting = radiusNamed(v, 1, kStep1Rows, row1->radius) + " (step1.mode " + std::to_string(mode1) + ")";
        else
            setting = named("step1.mode", mode1) + " with " + named("step2.mode", mode2);
        return "warning: " + setting + " reads " + std::to_string(int64_t(reach1) + reach2) + tail;
    }
    // The layered smoothing's cells stick out of a tile's core by up to 19 pixels, and its second
    // rank filter reads 2 more: the 20-pixel border falls one short when a core edge lies one pixel
    // past a cell edge or one before it. Cores start on the area's corner plus multiples of the tile size.
    const bool layered = row2 != nullptr && row2->onCells(step2);
    auto offGrid = [](int corner) {
        const int m = corner % kBudgetCell;
        return m == 1 || m == kBudgetCell - 1;
    };
    if (layered && ((tiledX && offGrid(area.x)) || (tiledY && offGrid(area.y))))
        return "warning: " + named("step2.mode", mode2) + " with " +
               named(step_modes::readableName(2, kStep2Rows, row2->preset), step2.*row2->preset) +
               " on a selection whose corner lies one pixel off a multiple of " + std::to_string(kBudgetCell) +
               ": tile edges may show";
    static_assert(kTileSize % kBudgetCell == 0, "tile cores start on the cell grid");
    return std::nullopt;
}

std::optional<std::string> seamWarning(const std::optional<std::string>& par1, const Area& area) {
    ParameterValues values = defaultParameterValues();
    if (par1 && !readSettingsText(*par1, values)) return std::nullopt;  // the module ignores such a text
    return seamWarning(values, area);
}

}  // namespace noctiva::settings
