// The rows of a streamed image that a run still needs, for the session to serve requests from.
#pragma once

#include <cstdint>
#include <vector>

#include "Tiles.h"
#include "noctiva/host/Stream.h"

namespace noctiva::host {

// Rows are read from the stream as requests reach them and written back, in order, as soon as a
// request starts below them: the filter asks for its tiles row of tiles by row of tiles, so no
// later request goes back up. One that does cannot be served (its rows are gone) and is refused.
// The input rows stay as read; the output rows start as copies and take the filter's results.
class RowWindow {
public:
    explicit RowWindow(RowStream& stream);

    // Makes the image rows [first, last) available, first writing out every row above `first`.
    // False when rows above `first` were written already.
    bool cover(int first, int last);
    Raster source();
    Raster target();
    // Writes every row left, reading those no request reached.
    void finish();

private:
    void readUpTo(int last);
    void writeUpTo(int first);
    void makeRoom(int rows);
    Raster view(std::vector<std::uint8_t>& store);

    RowStream& stream_;
    int height_;
    std::size_t rowBytes_;
    Raster shape_;
    std::vector<std::uint8_t> in_, out_;  // the same rows, from buffer row `start_` on
    int first_ = 0, last_ = 0;            // image rows held
    std::size_t start_ = 0;
};

}  // namespace noctiva::host
