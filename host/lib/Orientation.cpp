/*
 * Converts points and rectangles between a grid as stored and the same grid as shown under an
 * orientation code from 1 to 8, each code being a transpose followed by mirroring; any other code
 * is treated as 1. shownSize gives the shown extent, which mapPoint needs for its mirroring, and
 * mapRectangle is built on mapPoint.
 */
#include "noctiva/host/Orientation.h"

#include <algorithm>
#include <cstdlib>

namespace noctiva::host {

namespace {

// Shown = the stored grid transposed (x and y swapped) first, then mirrored.
struct Turn {
    bool transpose, mirrorX, mirrorY;
};
constexpr Turn kTurns[] = {
    {false, false, false},  // 1: as stored
    {false, true, false},   // 2: mirrored left to right
    {false, true, true},    // 3: turned 180 degrees
    {false, false, true},   // 4: mirrored top to bottom
    {true, false, false},   // 5: transposed
    {true, true, false},    // 6: turned 90 degrees clockwise
    {true, true, true},     // 7: transversed
    {true, false, true},    // 8: turned 90 degrees anticlockwise
};

const Turn& turnOf(int orientation) { return kTurns[orientation >= 1 && orientation <= 8 ? orientation - 1 : 0]; }

}  // namespace

Point shownSize(int orientation, int storedWidth, int storedHeight) {
    return turnOf(orientation).transpose ? Point{storedHeight, storedWidth} : Point{storedWidth, storedHeight};
}

Point mapPoint(Point at, Grid from, int orientation, int storedWidth, int storedHeight) {
    const Turn& t = turnOf(orientation);
    const Point shown = shownSize(orientation, storedWidth, storedHeight);
    const auto mirror = [&](Point p) {
        return Point{t.mirrorX ? shown.x - 1 - p.x : p.x, t.mirrorY ? shown.y - 1 - p.y : p.y};
    };
    const auto transpose = [&](Point p) { return t.transpose ? Point{p.y, p.x} : p; };
    // Stored to shown transposes, then mirrors within the shown size; shown to stored undoes this
    // in the reverse order. With orientation 6 and a stored 4 x 3 grid, stored (1, 0) transposes
    // to (0, 1) and mirrors to (2, 1); mapping (2, 1) back gives (1, 0).
    return from == Grid::Stored ? mirror(transpose(at)) : transpose(mirror(at));
}

Selection mapRectangle(const Selection& r, Grid from, int orientation, int storedWidth, int storedHeight) {
    const Point a = mapPoint({r.x, r.y}, from, orientation, storedWidth, storedHeight);
    const Point b = mapPoint({r.x + r.width - 1, r.y + r.height - 1}, from, orientation, storedWidth, storedHeight);
    // Two opposite corners are mapped and then put back in order, since mirroring can swap them.
    // With orientation 6 on a 4 x 3 grid, a stored 2 x 1 rectangle at (0, 0) has corners (2, 0)
    // and (2, 1), so the result is x 2, y 0, 1 wide and 2 high.
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x) + 1, std::abs(a.y - b.y) + 1};
}

}  // namespace noctiva::host
