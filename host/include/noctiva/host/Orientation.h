// EXIF orientation (1 to 8): how a picture's stored grid of pixels is turned and mirrored to be
// shown upright. A person gives coordinates as the picture is shown (a selection, a crop); the
// module filters, and the file keeps, the stored grid.
#pragma once

#include "noctiva/host/Session.h"

namespace noctiva::host {

enum class Grid { Shown, Stored };

struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// The picture's width and height as shown (swapped for 5 to 8). Orientations outside 1..8 count as 1.
Point shownSize(int orientation, int storedWidth, int storedHeight);

// The pixel at `at` of grid `from`, in the other grid, for a picture stored storedWidth x storedHeight.
Point mapPoint(Point at, Grid from, int orientation, int storedWidth, int storedHeight);

// The rectangle `r` of grid `from` as the rectangle of the other grid that covers the same pixels.
Selection mapRectangle(const Selection& r, Grid from, int orientation, int storedWidth, int storedHeight);

}  // namespace noctiva::host
