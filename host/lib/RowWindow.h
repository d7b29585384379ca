// The rows of a streamed image that a run still needs, for the session to serve requests from.
#pragma once

#include <cstdint>
#include <vector>

#include "RowStore.h"
#include "Tiles.h"
#include "noctiva/host/Session.h"
#include "noctiva/host/Stream.h"

namespace noctiva::host {

// Rows are read from the stream as requests reach them and written back, in order, as soon as a
// request starts below them: the filter asks for its tiles row of tiles by row of tiles, so no
// later request goes back up. One that does cannot be served (its rows are gone) and is refused.
// The input rows stay as read; the output rows start as copies and take the filter's results.
// Written rows are lent to the stream, not copied: their slots are reused only once the stream
// says it is done with them. Below a full amount, each row is blended with its input over `blended`
// as it goes out (the input rows are still held then).
class RowWindow {
public:
    explicit RowWindow(RowStream& stream, int amount = kMaxAmount, Area blended = {});
    ~RowWindow();
    RowWindow(const RowWindow&) = delete;
    RowWindow& operator=(const RowWindow&) = delete;

    // Makes the image rows [first, last) available, first writing out every row above `first`.
    // False when rows above `first` were written already.
    bool cover(int first, int last);
    Raster source();
    Raster target();
    // Writes every row left, reading those no request reached.
    void finish();

private:
    // The held rows [first_, last_) of one side, contiguous from slot `start`.
    struct Rows {
        RowStore store;
        std::size_t capacity = 0, start = 0;  // in rows
        // The output side lends its written rows: the image row each slot lent last (-1: none).
        bool lends = false;
        std::vector<int> lent;
    };

    void readUpTo(int last);
    void writeUpTo(int first);
    void makeRoom(Rows& rows, int more, std::size_t spare);
    void reclaim(Rows& rows, std::size_t from, std::size_t to);
    Raster view(const Rows& rows) const;

    RowStream& stream_;
    int height_;
    std::size_t rowBytes_;
    Raster shape_;
    Rows in_, out_;
    int first_ = 0, last_ = 0;  // image rows held
    int amount_;
    Area blended_;
};

}  // namespace noctiva::host
