// Which pixels one GEGL request reads and what the module filters for it. The module cuts the
// image into tiles laid from its top left corner, so a region gives the pixels of a whole-image
// run only when the run is laid out as in the whole image: the tiles the region meets, with their
// neighbours, on an image cut out at a multiple of the grids the module anchors on the image
// (host/WindowedRun.h). All rectangles are in the image's coordinates, (0, 0) its top left.
#pragma once

namespace noctiva::gegl {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    bool operator==(const Rect&) const = default;
};

struct RegionPlan {
    Rect crop;    // what is read: the module's image for this request
    Rect filter;  // the run's selection, in the crop's coordinates
    Rect kept;    // the cores of the tiles the request meets: what the run gets right
};

// For `request`, a non-empty rectangle inside a width x height image. Throws std::invalid_argument
// otherwise.
RegionPlan planRegion(int width, int height, const Rect& request);

// The output a change of `changed` (non-empty, inside the image) can reach.
Rect reachedBy(int width, int height, const Rect& changed);

}  // namespace noctiva::gegl
