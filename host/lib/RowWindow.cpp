#include "RowWindow.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace noctiva::host {

namespace {
// Rows read or written at a time when no request says how many (above the filter rectangle and
// below it).
constexpr int kPassRows = 64;
}  // namespace

RowWindow::RowWindow(RowStream& stream, int amount, Area blended)
    : stream_(stream),
      height_(stream.height()),
      rowBytes_(std::size_t(stream.width()) * std::size_t(stream.channels()) * std::size_t(stream.depth() / 8)),
      amount_(amount),
      blended_(blended) {
    shape_ = {nullptr, stream.width(), stream.height(), stream.channels(), stream.depth() / 8, rowBytes_, 0};
    out_.lends = true;
}

// The stream may still be reading lent rows: they live here.
RowWindow::~RowWindow() { stream_.awaitWritten(first_); }

bool RowWindow::cover(int first, int last) {
    if (first >= last) return true;
    if (first < first_) return false;
    writeUpTo(first);
    readUpTo(last);
    return true;
}

Raster RowWindow::view(const Rows& rows) const {
    Raster r = shape_;
    r.data = rows.store.data() + rows.start * rowBytes_;
    r.top = first_;
    return r;
}

Raster RowWindow::source() { return view(in_); }
Raster RowWindow::target() { return view(out_); }

// Waits until the stream is done with every row lent from slots [from, to), which are then free.
void RowWindow::reclaim(Rows& rows, std::size_t from, std::size_t to) {
    int last = -1;
    for (std::size_t s = from; s < std::min(to, rows.lent.size()); ++s) last = std::max(last, std::exchange(rows.lent[s], -1));
    if (last >= 0) stream_.awaitWritten(last + 1);
}

// Frees `more` slots after the held rows: in place, by moving the held rows to the front, or in a
// larger store. The output side is three times the window: the rows lent in the last two moves
// are then still behind the slots it reuses, so it seldom waits for the stream.
void RowWindow::makeRoom(Rows& rows, int more, std::size_t spare) {
    const std::size_t held = std::size_t(last_ - first_), need = held + std::size_t(more);
    if (rows.start + need <= rows.capacity) return reclaim(rows, rows.start + held, rows.start + need);
    if (need <= rows.capacity) {
        reclaim(rows, 0, need);
        std::memmove(rows.store.data(), rows.store.data() + rows.start * rowBytes_, held * rowBytes_);
        rows.start = 0;
        return;
    }
    RowStore grown(std::max<std::size_t>(1, need + spare) * rowBytes_);
    if (held > 0) std::memcpy(grown.data(), rows.store.data() + rows.start * rowBytes_, held * rowBytes_);
    if (rows.lends) {
        stream_.awaitWritten(first_);  // lent rows live in the old store
        rows.lent.assign(grown.size() / rowBytes_, -1);
    }
    rows.store = std::move(grown);
    rows.capacity = rows.store.size() / rowBytes_;
    rows.start = 0;
}

void RowWindow::readUpTo(int last) {
    last = std::min(last, height_);
    if (last <= last_) return;
    const int count = last - last_;
    const std::size_t held = std::size_t(last_ - first_);
    // A quarter more than asked: the module's first row of tiles lacks the upper margin.
    makeRoom(in_, count, (held + std::size_t(count)) / 4);
    makeRoom(out_, count, 2 * (held + std::size_t(count)));
    std::uint8_t* in = in_.store.data() + (in_.start + held) * rowBytes_;
    stream_.readRows(in, count);
    std::memcpy(out_.store.data() + (out_.start + held) * rowBytes_, in, std::size_t(count) * rowBytes_);
    last_ = last;
}

void RowWindow::writeUpTo(int first) {
    first = std::min(first, height_);
    while (first_ < first) {
        if (last_ == first_) readUpTo(std::min(first, first_ + kPassRows));  // rows no request reached
        const int count = std::min(first, last_) - first_;
        for (int i = 0; i < count; ++i) out_.lent[out_.start + std::size_t(i)] = first_ + i;
        blendArea(source(), target(), blended_.intersect({first_, 0, first_ + count, shape_.width}), amount_);
        stream_.writeRows(out_.store.data() + out_.start * rowBytes_, count);
        first_ += count;
        in_.start += std::size_t(count);
        out_.start += std::size_t(count);
        if (first_ == last_) in_.start = out_.start = 0;
    }
}

void RowWindow::finish() { writeUpTo(height_); }

}  // namespace noctiva::host
