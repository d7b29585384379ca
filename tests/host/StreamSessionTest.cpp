// A streamed session against the whole-image one: the same scripted module, the same requests,
// the same pixels out; rows written once each, in order; a request behind the stream refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "TestSupport.h"
#include "noctiva/host/Session.h"
#include "noctiva/host/Stream.h"

using namespace noctiva::host;
using hosttest::rect;
using hosttest::script;
using hosttest::scriptedEntry;

namespace {

// Rows of an image in memory; checks that each row is read once and written once, in order. Reading
// row `failAt` throws, as a broken file does.
class MemoryRowStream final : public RowStream {
public:
    explicit MemoryRowStream(const Image& source, int failAt = -1) : source_(source), written_(source), failAt_(failAt) {
        written_.samples8.assign(written_.samples8.size(), 0);
        written_.samples16.assign(written_.samples16.size(), 0);
    }
    int width() const override { return source_.width; }
    int height() const override { return source_.height; }
    int channels() const override { return source_.channels; }
    int depth() const override { return source_.depth; }
    void readRows(std::uint8_t* rows, int count) override {
        EXPECT_LE(read_ + count, source_.height) << "read past the last row";
        if (failAt_ >= 0 && read_ + count > failAt_) throw std::runtime_error("broken file at row " + std::to_string(failAt_));
        std::memcpy(rows, bytes(source_) + rowBytes() * std::size_t(read_), rowBytes() * std::size_t(count));
        read_ += count;
        peakHeld_ = std::max(peakHeld_, read_ - writtenRows_);
    }
    void writeRows(const std::uint8_t* rows, int count) override {
        EXPECT_LE(writtenRows_ + count, read_) << "a row written before it was read";
        std::memcpy(bytes(written_) + rowBytes() * std::size_t(writtenRows_), rows, rowBytes() * std::size_t(count));
        writtenRows_ += count;
    }

    const Image& written() const { return written_; }
    int rowsWritten() const { return writtenRows_; }
    int peakHeld() const { return peakHeld_; }

private:
    std::size_t rowBytes() const { return std::size_t(source_.width) * source_.channels * (source_.depth / 8); }
    static std::uint8_t* bytes(Image& i) {
        return i.depth == 16 ? reinterpret_cast<std::uint8_t*>(i.samples16.data()) : i.samples8.data();
    }
    static const std::uint8_t* bytes(const Image& i) { return bytes(const_cast<Image&>(i)); }

    const Image& source_;
    Image written_;
    int failAt_;
    int read_ = 0, writtenRows_ = 0, peakHeld_ = 0;
};

// The module's own tiling: cores of `tile`, requested with `margin` towards the neighbours, the
// last core of a row or column taking what is left when that is at most tile + margin.
std::vector<pi::Rect16> tilesOf(const pi::Rect16& f, int tile, int margin) {
    const auto cuts = [&](int from, int to) {
        std::vector<std::pair<int, int>> cores;
        for (int at = from; at < to;) {
            const int end = to - at <= tile + margin ? to : at + tile;
            cores.emplace_back(at, end);
            at = end;
        }
        return cores;
    };
    std::vector<pi::Rect16> tiles;
    for (const auto& [top, bottom] : cuts(f.top, f.bottom))
        for (const auto& [left, right] : cuts(f.left, f.right))
            tiles.push_back(rect(std::max<int>(f.top, top - margin), std::max<int>(f.left, left - margin),
                                 std::min<int>(f.bottom, bottom + margin), std::min<int>(f.right, right + margin)));
    return tiles;
}

// Requests `tiles` in turn (in = out, every plane, edge replication) and writes into the whole
// output rectangle a value of the input sample and the tile's number: where tiles overlap, the
// later one's output must win on both paths. `order` may reorder the tiles.
void scriptTiles(std::vector<pi::Rect16> given, int grow) {
    script() = [tiles = std::move(given), grow, next = std::size_t(0)](pi::int16 sel, pi::FilterRecord* r, intptr_t*,
                                                                        pi::int16*) mutable {
        auto publish = [&] {
            if (next == tiles.size()) {
                r->inRect = r->outRect = rect(0, 0, 0, 0);
                return;
            }
            pi::Rect16 in = tiles[next];
            in.top = pi::int16(in.top - grow);
            in.bottom = pi::int16(in.bottom + grow);
            r->inRect = in;  // reaching past the image: served by edge replication
            r->outRect = tiles[next];
            r->inLoPlane = r->outLoPlane = 0;
            r->inHiPlane = r->outHiPlane = pi::int16(r->planes - 1);
            r->inputPadding = -1;
            r->outputPadding = -1;
        };
        if (sel == pi::filterSelectorStart) publish();
        if (sel != pi::filterSelectorContinue) return;
        const pi::Rect16 in = r->inRect, out = r->outRect;
        const int bytes = r->depth / 8, planes = r->planes;
        for (int y = out.top; y < out.bottom; ++y)
            for (int x = out.left; x < out.right; ++x)
                for (int p = 0; p < planes; ++p) {
                    const auto* src = static_cast<const std::uint8_t*>(r->inData) + (y - in.top) * r->inRowBytes +
                                      ((x - in.left) * planes + p) * bytes;
                    auto* dst = static_cast<std::uint8_t*>(r->outData) + (y - out.top) * r->outRowBytes +
                                ((x - out.left) * planes + p) * bytes;
                    // The row above too: a tile reads its margin.
                    const auto* above = y > in.top ? src - r->inRowBytes : src;
                    std::uint16_t a = 0, b = 0;
                    std::memcpy(&a, src, std::size_t(bytes));  // little-endian: an 8-bit sample fills the low byte
                    std::memcpy(&b, above, std::size_t(bytes));
                    const auto v = std::uint16_t(a / 2 + b / 4 + next * 7);
                    std::memcpy(dst, &v, std::size_t(bytes));
                }
        ++next;
        publish();
    };
}

struct StreamCase {
    int width, height, channels, depth;
    std::optional<Selection> selection;
    int tile, margin, grow;
};

class StreamedAsWhole : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamedAsWhole, SamePixelsEveryRowWrittenOnceInOrder) {
    const StreamCase c = GetParam();
    const Image source = hosttest::patternImage(c.width, c.height, c.channels, c.depth, 7);
    RunOptions options;
    options.selection = c.selection;
    const Selection s = c.selection.value_or(Selection{0, 0, c.width, c.height});
    const auto tiles = tilesOf(rect(s.y, s.x, s.y + s.height, s.x + s.width), c.tile, c.margin);

    Image whole = source;
    scriptTiles(tiles, c.grow);
    const RunResult expected = runFilter(scriptedEntry, whole, options);
    ASSERT_TRUE(expected.ok()) << expected.message();

    MemoryRowStream stream(source);
    scriptTiles(tiles, c.grow);
    Session session(stream, options);
    const RunResult streamed = session.run(scriptedEntry);
    ASSERT_TRUE(streamed.ok()) << streamed.message();
    EXPECT_FALSE(streamed.streamMissed);
    EXPECT_EQ(streamed.tilesServed, expected.tilesServed);
    EXPECT_EQ(stream.rowsWritten(), c.height);
    EXPECT_TRUE(stream.written() == whole) << "streamed pixels differ from the whole-image run";
    EXPECT_NE(whole, source) << "the script changed nothing: the comparison proves nothing";
    // The window holds one row of tiles with its margins, not the image.
    EXPECT_LE(stream.peakHeld(), std::min(c.height, c.tile + 2 * c.margin + 2 * c.grow + c.margin + 64));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, StreamedAsWhole,
    ::testing::Values(
        // The module's own tiling over sizes that are no multiple of the tile.
        StreamCase{451, 263, 3, 8, std::nullopt, 200, 50, 0}, StreamCase{251, 701, 4, 16, std::nullopt, 200, 50, 0},
        // One row of tiles only; one tile only.
        StreamCase{620, 250, 3, 16, std::nullopt, 200, 50, 0}, StreamCase{7, 9, 3, 8, std::nullopt, 200, 50, 0},
        // A selection leaves rows above and below that no request reaches.
        StreamCase{300, 911, 4, 8, Selection{13, 301, 250, 333}, 200, 50, 0},
        StreamCase{300, 911, 3, 16, Selection{0, 700, 300, 211}, 200, 50, 0},
        // Small tiles; requests reaching past the image's top and bottom edges.
        StreamCase{97, 413, 3, 8, std::nullopt, 16, 5, 3}, StreamCase{64, 150, 4, 16, std::nullopt, 32, 1, 40}));

TEST(StreamedSession, RequestAboveTheWrittenRowsIsRefusedForTheWholeImagePath) {
    const Image source = hosttest::patternImage(50, 600, 3, 8);
    // The second tile goes back above rows the first band let go.
    scriptTiles({rect(400, 0, 600, 50), rect(0, 0, 100, 50)}, 0);
    MemoryRowStream stream(source);
    Session session(stream, {});
    const RunResult r = session.run(scriptedEntry);
    EXPECT_TRUE(r.streamMissed);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(stream.rowsWritten(), 600) << "an unfinished run must not complete the output";
}

// A reading that fails part way: the error reaches the caller once the module finished.
TEST(StreamedSession, AFileErrorIsThrownAfterFinish) {
    std::vector<pi::int16> selectors;
    script() = [&, step = 0](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16*) mutable {
        selectors.push_back(sel);
        if (sel != pi::filterSelectorStart && sel != pi::filterSelectorContinue) return;
        r->inRect = r->outRect = step == 0 ? rect(0, 0, 250, 40) : step == 1 ? rect(200, 0, 500, 40) : rect(0, 0, 0, 0);
        r->inHiPlane = r->outHiPlane = 2;
        ++step;
    };
    const Image source = hosttest::patternImage(40, 500, 3, 8);
    MemoryRowStream stream(source, 300);
    Session session(stream, {});
    EXPECT_THROW(session.run(scriptedEntry), std::runtime_error);
    ASSERT_FALSE(selectors.empty());
    EXPECT_EQ(selectors.back(), pi::filterSelectorFinish);
}

}  // namespace
