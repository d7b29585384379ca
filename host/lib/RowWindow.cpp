#include "RowWindow.h"

#include <algorithm>
#include <cstring>

namespace noctiva::host {

namespace {
// Rows read or written at a time when no request says how many (above the filter rectangle and
// below it).
constexpr int kPassRows = 64;
}  // namespace

RowWindow::RowWindow(RowStream& stream)
    : stream_(stream),
      height_(stream.height()),
      rowBytes_(std::size_t(stream.width()) * std::size_t(stream.channels()) * std::size_t(stream.depth() / 8)) {
    shape_ = {nullptr, stream.width(), stream.height(), stream.channels(), stream.depth() / 8, rowBytes_, 0};
}

bool RowWindow::cover(int first, int last) {
    if (first >= last) return true;
    if (first < first_) return false;
    writeUpTo(first);
    readUpTo(last);
    return true;
}

Raster RowWindow::view(std::vector<std::uint8_t>& store) {
    Raster r = shape_;
    r.data = store.data() + start_ * rowBytes_;
    r.top = first_;
    return r;
}

Raster RowWindow::source() { return view(in_); }
Raster RowWindow::target() { return view(out_); }

void RowWindow::makeRoom(int rows) {
    const std::size_t held = std::size_t(last_ - first_), capacity = in_.size() / rowBytes_;
    if (start_ + held + std::size_t(rows) <= capacity) return;
    if (start_ > 0) {  // the rows held move to the front
        std::memmove(in_.data(), in_.data() + start_ * rowBytes_, held * rowBytes_);
        std::memmove(out_.data(), out_.data() + start_ * rowBytes_, held * rowBytes_);
        start_ = 0;
    }
    if (held + std::size_t(rows) > capacity) {
        const std::size_t grown = (held + std::size_t(rows)) * rowBytes_;
        in_.resize(grown);
        out_.resize(grown);
    }
}

void RowWindow::readUpTo(int last) {
    last = std::min(last, height_);
    if (last <= last_) return;
    const int count = last - last_;
    makeRoom(count);
    std::uint8_t* in = in_.data() + (start_ + std::size_t(last_ - first_)) * rowBytes_;
    stream_.readRows(in, count);
    std::memcpy(out_.data() + (in - in_.data()), in, std::size_t(count) * rowBytes_);
    last_ = last;
}

void RowWindow::writeUpTo(int first) {
    first = std::min(first, height_);
    while (first_ < first) {
        if (last_ == first_) readUpTo(std::min(first, first_ + kPassRows));  // rows no request reached
        const int count = std::min(first, last_) - first_;
        stream_.writeRows(out_.data() + start_ * rowBytes_, count);
        first_ += count;
        start_ += std::size_t(count);
        if (first_ == last_) start_ = 0;
    }
}

void RowWindow::finish() { writeUpTo(height_); }

}  // namespace noctiva::host
