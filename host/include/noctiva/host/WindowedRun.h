// A filter run over an image of any size. The module's rectangles are 16-bit, so an image wider or
// taller than 32767 pixels is cut into windows, each a normal run of its own, whose results are
// put together into the same pixels one run over the whole image would give.
//
// Why the result is the same: the module tiles its filter rectangle (200-pixel cores, 50-pixel
// margins towards neighbouring tiles, the last tile of a row or column taking a remainder of up to
// 250) and a tile's output depends only on the pixels of its padded rectangle and on where that
// rectangle lies. A window's filter rectangle starts at the core of the tile before the first it
// keeps and ends where the padded rectangle of the tile after the last it keeps ends, so every
// kept tile is cut and padded exactly as in the whole run; the two extra tiles are thrown away.
// Each window's image starts on a multiple of 120 pixels of the whole image, so the grids the
// module anchors on image coordinates (8-pixel cells, 20-pixel cells, every third pixel) fall
// where they fall in the whole image.
#pragma once

#include <utility>
#include <vector>

#include "noctiva/host/Image.h"
#include "noctiva/host/Session.h"

namespace noctiva::host {

class Module;

// One axis of a window, in the whole image's coordinates; every range is [begin, end).
struct WindowSpan {
    int cropBegin = 0, cropEnd = 0;      // the pixels copied into the window's image
    int filterBegin = 0, filterEnd = 0;  // the window run's selection
    int keepBegin = 0, keepEnd = 0;      // what the window writes back
    bool operator==(const WindowSpan&) const = default;
};

// The windows of one axis of `extent` pixels whose filter range is [filterBegin, filterEnd), with
// no window's image longer than `maxWindow`. One window when the whole axis fits. The kept ranges
// cover the filter range once, in order. Throws std::invalid_argument when `maxWindow` is too
// small to hold even one tile with its neighbours (below about 900 pixels).
std::vector<WindowSpan> planWindows(int extent, int filterBegin, int filterEnd, int maxWindow = kMaxImageExtent);

// The window of a run over all of [0, extent) that gives [begin, end) exactly as that whole run
// does: it keeps the tiles [begin, end) meets, so its kept range may be wider. What a caller reading
// only part of an image (a GEGL region) needs to read is its crop range.
WindowSpan windowAround(int extent, int begin, int end);

// The part of a whole run's output over [0, extent) that input changes in [begin, end) can reach:
// the cores of every tile whose padded range meets them.
std::pair<int, int> reachedBy(int extent, int begin, int end);

// Runs the module over `image` (any size) with `options`, window by window when a side is longer
// than `maxWindow` (a smaller value is for tests: it shows that windows change nothing). The
// result's counters add up every window's; `par1Out` is the last window's, `requestedInRects` is
// left empty (window coordinates would not fit 16 bits). Progress is reported over the whole image
// on a scale of 0..1000000. A run that fails in any window leaves `image` exactly as it was.
// An image that fits is run as runFilter runs it.
RunResult runWindowed(const Module& module, Image& image, const RunOptions& options = {},
                      int maxWindow = kMaxImageExtent);
RunResult runWindowed(PluginEntryProc entry, Image& image, const RunOptions& options = {},
                      int maxWindow = kMaxImageExtent);

}  // namespace noctiva::host
