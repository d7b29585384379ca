#include "Region.h"

#include "noctiva/host/WindowedRun.h"

namespace noctiva::gegl {

RegionPlan planRegion(int width, int height, const Rect& request) {
    using noctiva::host::windowAround;
    const auto x = windowAround(width, request.x, request.x + request.width);
    const auto y = windowAround(height, request.y, request.y + request.height);
    return {Rect{x.cropBegin, y.cropBegin, x.cropEnd - x.cropBegin, y.cropEnd - y.cropBegin},
            Rect{x.filterBegin - x.cropBegin, y.filterBegin - y.cropBegin, x.filterEnd - x.filterBegin,
                 y.filterEnd - y.filterBegin},
            Rect{x.keepBegin, y.keepBegin, x.keepEnd - x.keepBegin, y.keepEnd - y.keepBegin}};
}

Rect reachedBy(int width, int height, const Rect& changed) {
    // Each axis is reached independently, so the result is the rectangle of both spans.
    const auto [x0, x1] = noctiva::host::reachedBy(width, changed.x, changed.x + changed.width);
    const auto [y0, y1] = noctiva::host::reachedBy(height, changed.y, changed.y + changed.height);
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace noctiva::gegl
