/*
 * Runs the filter module over an image in windows no longer than maxWindow along each axis, so a
 * large selection needs only window-sized buffers. Windows are cut on the module's own tile grid:
 * planWindows groups tiles per axis, and each window also carries the neighbouring tiles, so every
 * kept tile is cut and padded as in a whole run. runInWindows crops each window from an untouched
 * copy of the input and runs it with the selection moved into crop coordinates. It reports
 * progress by kept area, copies back only the kept rectangle and sums the counts of every window.
 * windowAround and reachedBy answer the same tiling questions for one range of the whole image.
 */
#include "noctiva/host/WindowedRun.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "noctiva/host/Module.h"
#include "steps/Tiling.h"

namespace noctiva::host {

namespace {

using steps::tiling::kLastTileMax;
using steps::tiling::kTileMargin;
using steps::tiling::kTileSize;
// A window's image starts on a multiple of this: the module anchors 8-pixel cells, 20-pixel cells
// and a pattern of every third pixel on image coordinates.
constexpr int kOriginStep = 120;
// Progress is reported as parts of this many over the whole selection's area.
constexpr std::int32_t kProgressScale = 1'000'000;

// coreBegin..coreEnd is the span a tile produces; paddedEnd reaches kTileMargin past the core,
// except for the final tile, which ends at the range's end.
struct Tile {
    int coreBegin, coreEnd, paddedEnd;
};

// The module's tiles of [begin, end) along one axis, as it cuts them.
std::vector<Tile> tilesOf(int begin, int end) {
    std::vector<Tile> tiles;
    int start = begin;
    // Full tiles are cut while more than kLastTileMax remains, so the final tile holds the rest,
    // between 1 and kLastTileMax pixels long.
    while (end - start > kLastTileMax) {
        tiles.push_back({start, start + kTileSize, start + kTileSize + kTileMargin});
        start += kTileSize;
    }
    tiles.push_back({start, end, end});
    return tiles;
}

// The window keeping tiles first..last: it starts at the core of the tile before and ends with the
// padded rectangle of the tile after, so the kept tiles are cut and padded as in the whole run.
WindowSpan windowOf(const std::vector<Tile>& tiles, std::size_t first, std::size_t last, int begin, int end) {
    WindowSpan w;
    // With no tile before or after, the window stops at the filtered range's own edge instead.
    w.filterBegin = first > 0 ? tiles[first - 1].coreBegin : begin;
    w.filterEnd = last + 1 < tiles.size() ? tiles[last + 1].paddedEnd : end;
    // Rounding down keeps the crop in the same phase as the image: filterBegin 250 gives cropBegin
    // 240, and 120 is a multiple of 8, 20 and 3. filterBegin is never negative, so % cannot give a
    // negative result.
    w.cropBegin = w.filterBegin - w.filterBegin % kOriginStep;
    w.cropEnd = w.filterEnd;
    w.keepBegin = tiles[first].coreBegin;
    w.keepEnd = tiles[last].coreEnd;
    return w;
}

Image cropOf(const Image& image, const WindowSpan& x, const WindowSpan& y) {
    Image crop(x.cropEnd - x.cropBegin, y.cropEnd - y.cropBegin, image.channels, image.depth);
    // Rows are copied whole, width times channels samples each, from the image's row start at the
    // crop's x origin.
    const std::size_t rowSamples = std::size_t(crop.width) * std::size_t(image.channels);
    for (int row = 0; row < crop.height; ++row) {
        const std::size_t from = image.index(x.cropBegin, y.cropBegin + row), to = crop.index(0, row);
        if (image.depth == 16)
            std::copy_n(image.samples16.begin() + std::ptrdiff_t(from), rowSamples, crop.samples16.begin() + std::ptrdiff_t(to));
        else
            std::copy_n(image.samples8.begin() + std::ptrdiff_t(from), rowSamples, crop.samples8.begin() + std::ptrdiff_t(to));
    }
    return crop;
}

// Copies the window's kept rectangle from `crop` back into `image`.
void keepInto(Image& image, const Image& crop, const WindowSpan& x, const WindowSpan& y) {
    const std::size_t rowSamples = std::size_t(x.keepEnd - x.keepBegin) * std::size_t(image.channels);
    for (int row = y.keepBegin; row < y.keepEnd; ++row) {
        // Kept coordinates are shifted by the crop origin to find the same pixel in the crop.
        const std::size_t from = crop.index(x.keepBegin - x.cropBegin, row - y.cropBegin), to = image.index(x.keepBegin, row);
        if (image.depth == 16)
            std::copy_n(crop.samples16.begin() + std::ptrdiff_t(from), rowSamples, image.samples16.begin() + std::ptrdiff_t(to));
        else
            std::copy_n(crop.samples8.begin() + std::ptrdiff_t(from), rowSamples, image.samples8.begin() + std::ptrdiff_t(to));
    }
}

void addCounts(RunResult& total, const RunResult& part) {
    total.continueCalls += part.continueCalls;
    total.advanceStateCalls += part.advanceStateCalls;
    total.colorServiceCalls += part.colorServiceCalls;
    total.handleMoves += part.handleMoves;
    total.tilesServed += part.tilesServed;
    total.protocolWarnings += part.protocolWarnings;
    total.handleAllocations += part.handleAllocations;
    total.bufferAllocations += part.bufferAllocations;
    total.bufferLocks += part.bufferLocks;
    LeakReport& l = total.leaks;
    l.handles += part.leaks.handles;
    l.handleBytes += part.leaks.handleBytes;
    l.buffers += part.leaks.buffers;
    l.bufferBytes += part.leaks.bufferBytes;
    l.readTokens += part.leaks.readTokens;
    l.writeTokens += part.leaks.writeTokens;
    // Progress records are appended in window order, rows outer and columns inner.
    total.progress.insert(total.progress.end(), part.progress.begin(), part.progress.end());
}

template <class RunOne>
RunResult runInWindows(Image& image, const RunOptions& options, int maxWindow, RunOne runOne) {
    if (!image.samplesMatchSize() || image.width <= 0 || image.height <= 0)
        throw std::invalid_argument("image samples do not match its size");
    // With no selection, the whole image is filtered.
    const Selection area = options.selection.value_or(Selection{0, 0, image.width, image.height});
    // long keeps start + size from overflowing int.
    const auto inside = [](long start, long size, long extent) { return start >= 0 && size > 0 && start + size <= extent; };
    if (!inside(area.x, area.width, image.width) || !inside(area.y, area.height, image.height))
        throw std::invalid_argument("selection outside the image");
    const std::vector<WindowSpan> columns = planWindows(image.width, area.x, area.x + area.width, maxWindow);
    const std::vector<WindowSpan> rows = planWindows(image.height, area.y, area.y + area.height, maxWindow);
    // A single window in both axes runs on the image itself, with no copy.
    if (columns.size() == 1 && rows.size() == 1) return runOne(image, options);

    Image source = image;  // every window reads the input, never a neighbour's result
    const double wholeArea = double(area.width) * double(area.height);
    double doneArea = 0;
    RunResult total;
    for (const WindowSpan& y : rows) {
        for (const WindowSpan& x : columns) {
            Image crop = cropOf(source, x, y);
            RunOptions windowOptions = options;
            // The filter range in crop coordinates, so the module filters exactly the window's
            // filter span.
            windowOptions.selection = Selection{x.filterBegin - x.cropBegin, y.filterBegin - y.cropBegin,
                                                x.filterEnd - x.filterBegin, y.filterEnd - y.filterBegin};
            const double keptArea = double(x.keepEnd - x.keepBegin) * double(y.keepEnd - y.keepBegin);
            if (options.onProgress)
                windowOptions.onProgress = [&, keptArea](std::int32_t done, std::int32_t all) {
                    const double share = all > 0 ? std::clamp(double(done) / double(all), 0.0, 1.0) : 0.0;
                    options.onProgress(std::int32_t((doneArea + share * keptArea) / wholeArea * kProgressScale),
                                       kProgressScale);
                };
            RunResult part = runOne(crop, windowOptions);
            addCounts(total, part);
            // These two fields hold the last window's values, not sums.
            total.par1Out = part.par1Out;
            total.parentWindow = part.parentWindow;
            if (!part.ok()) {
                total.result = part.result;
                total.failedSelector = part.failedSelector;
                total.hostError = part.hostError;
                // On failure the image goes back to its input, so windows already kept are dropped
                // rather than left mixed with unfiltered pixels.
                image = std::move(source);
                return total;
            }
            // Only the kept rectangle goes back; the neighbouring tiles' pixels in the crop are
            // discarded.
            keepInto(image, crop, x, y);
            // Counted only after the window is kept, so progress never counts a failed window.
            doneArea += keptArea;
        }
    }
    return total;
}

}  // namespace

// Splits the filtered range [filterBegin, filterEnd) of one axis into windows whose crop spans fit
// maxWindow. An axis that fits whole gets a single window over the full extent.
std::vector<WindowSpan> planWindows(int extent, int filterBegin, int filterEnd, int maxWindow) {
    if (extent <= 0 || filterBegin < 0 || filterEnd <= filterBegin || filterEnd > extent)
        throw std::invalid_argument("filter range outside the image");
    if (extent <= maxWindow) return {WindowSpan{0, extent, filterBegin, filterEnd, filterBegin, filterEnd}};
    const std::vector<Tile> tiles = tilesOf(filterBegin, filterEnd);
    const auto length = [&](std::size_t first, std::size_t last) {
        const WindowSpan w = windowOf(tiles, first, last, filterBegin, filterEnd);
        return w.cropEnd - w.cropBegin;
    };
    std::vector<WindowSpan> windows;
    for (std::size_t first = 0; first < tiles.size();) {
        // Even one tile with its neighbours on both sides must fit, or no window can reproduce
        // that tile.
        if (length(first, first) > maxWindow)
            throw std::invalid_argument("a window of " + std::to_string(maxWindow) + " pixels cannot hold a tile and its neighbours");
        std::size_t last = first;
        while (last + 1 < tiles.size() && length(first, last + 1) <= maxWindow) ++last;
        windows.push_back(windowOf(tiles, first, last, filterBegin, filterEnd));
        first = last + 1;
    }
    return windows;
}

namespace {

void checkRange(int extent, int begin, int end) {
    if (extent <= 0 || begin < 0 || end <= begin || end > extent) throw std::invalid_argument("range outside the image");
}

// The tile of `tiles` whose core holds `position`.
std::size_t tileAt(const std::vector<Tile>& tiles, int position) {
    // Finds the first tile whose core starts after position and steps back one. The position must
    // not lie before the first core, which holds for tilesOf(0, extent) and a position of 0 or
    // more.
    const auto after = std::upper_bound(tiles.begin(), tiles.end(), position,
                                        [](int p, const Tile& t) { return p < t.coreBegin; });
    return std::size_t(after - tiles.begin()) - 1;
}

}  // namespace

// The window over the whole image's tiling whose kept tiles cover [begin, end), with the tile
// after trimmed to the shortest length that still cuts and pads the last kept tile the same way.
WindowSpan windowAround(int extent, int begin, int end) {
    checkRange(extent, begin, end);
    const std::vector<Tile> tiles = tilesOf(0, extent);
    const std::size_t last = tileAt(tiles, end - 1);
    WindowSpan w = windowOf(tiles, tileAt(tiles, begin), last, 0, extent);
    // The tile after need only be long enough for the last kept tile to be cut at its full core
    // (more than kLastTileMax left from its start) and padded by its margin.
    if (last + 1 < tiles.size())
        w.filterEnd = w.cropEnd = std::min(w.filterEnd, std::max(tiles[last].coreEnd + kTileMargin,
                                                                 tiles[last].coreBegin + kLastTileMax + 1));
    return w;
}

// The span of tile cores whose output can depend on pixels in [begin, end), since each tile reads
// a margin around its core.
std::pair<int, int> reachedBy(int extent, int begin, int end) {
    checkRange(extent, begin, end);
    const std::vector<Tile> tiles = tilesOf(0, extent);
    // A tile reads kTileMargin beyond its core on each side (less at the image's edges).
    const std::size_t first = tileAt(tiles, std::max(0, begin - kTileMargin));
    const std::size_t last = tileAt(tiles, std::min(extent, end + kTileMargin) - 1);
    return {tiles[first].coreBegin, tiles[last].coreEnd};
}

// Both overloads share the same windowing and differ only in how one window's filter run is
// started.
RunResult runWindowed(const Module& module, Image& image, const RunOptions& options, int maxWindow) {
    return runInWindows(image, options, maxWindow,
                        [&module](Image& part, const RunOptions& o) { return runFilter(module, part, o); });
}

RunResult runWindowed(PluginEntryProc entry, Image& image, const RunOptions& options, int maxWindow) {
    return runInWindows(image, options, maxWindow,
                        [entry](Image& part, const RunOptions& o) { return runFilter(entry, part, o); });
}

}  // namespace noctiva::host
