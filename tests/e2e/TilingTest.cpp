// Tiles through our host: the requested rectangles, and the tiled result against the same chain evaluated over the whole image
// as one tile: the 50-pixel margins must hide every tile edge, whatever the stages.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>
#include <string>

#include "e2e/OneTile.h"
#include "host/TestSupport.h"
#include "noctiva/host/Session.h"
#include "support/NoctivaModule.h"

using namespace noctiva::host;

namespace {

// Three tiles each way, the last ones of odd size, so that middle tiles meet neighbours on both
// sides. Every mode's seams on two tiles each way are the seam table's; here the widest borders.
TEST(Seams, TiledRunEqualsOneTileOverTheWholeImage) {
    for (const auto& overrides : {std::map<int, std::int32_t>{}, {{50, 108}}, {{57, 4}, {50, 104}}}) {
        const std::string text = testsupport::settingsWith(overrides);
        for (int depth : {8, 16}) {
            SCOPED_TRACE(std::to_string(depth) + "-bit, " + std::to_string(overrides.size()) + " overrides");
            Image tiled = hosttest::patternImage(613, 457, 3, depth, 7);
            const Image input = tiled;
            const Image whole = e2etest::wholeImageAsOneTile(tiled, text);
            RunOptions options;
            options.par1 = text;
            options.failOnLeak = true;
            const RunResult r = runFilter(testsupport::noctivaModule().entry(), tiled, options);
            ASSERT_TRUE(r.ok()) << r.message();
            EXPECT_EQ(r.tilesServed, 9) << "three rows of three tiles";
            EXPECT_EQ(e2etest::differingSamples(whole, tiled), 0u);
            EXPECT_NE(tiled, input) << "the stages must have changed the image for the comparison to mean anything";
        }
    }
}

// The padded spans of the tiling rule along each axis, written out by hand: 200-pixel cores with
// 50 pixels of margin towards each neighbour; a remainder of at most 250 pixels is the last tile.
// Rows are walked top to bottom, and each row from the left edge of the area.
struct Geometry {
    int width, height;
    std::optional<Selection> selection;
    std::vector<std::pair<int, int>> columns, rows;
};

TEST(Tiles, TheHostIsAskedForExactlyTheTilesRowByRowAndProgressEndsComplete) {
    using Spans = std::vector<std::pair<int, int>>;
    const Spans w1031 = {{0, 250}, {150, 450}, {350, 650}, {550, 850}, {750, 1031}};
    const Geometry cases[] = {
        {1, 1, {}, {{0, 1}}, {{0, 1}}},
        {251, 250, {}, {{0, 250}, {150, 251}}, {{0, 250}}},
        {450, 451, {}, {{0, 250}, {150, 450}}, {{0, 250}, {150, 450}, {350, 451}}},
        {1031, 37, {}, w1031, {{0, 37}}},
        // A selection is tiled from its own corner.
        {700, 520, Selection{13, 37, 451, 260}, {{13, 263}, {163, 463}, {363, 464}}, {{37, 287}, {187, 297}}},
    };
    for (const auto& g : cases) {
        Image image = hosttest::patternImage(g.width, g.height, 3, 8, 3);
        RunOptions options;
        options.selection = g.selection;
        const RunResult r = runFilter(testsupport::noctivaModule().entry(), image, options);
        ASSERT_TRUE(r.ok()) << r.message();
        std::vector<pi::Rect16> expected;
        for (const auto& [top, bottom] : g.rows)
            for (const auto& [left, right] : g.columns)
                expected.push_back({int16_t(top), int16_t(left), int16_t(bottom), int16_t(right)});
        ASSERT_EQ(r.requestedInRects.size(), expected.size()) << g.width << " x " << g.height;
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto& a = r.requestedInRects[i];
            const auto& e = expected[i];
            EXPECT_EQ(std::tie(a.top, a.left, a.bottom, a.right), std::tie(e.top, e.left, e.bottom, e.right)) << "tile " << i;
        }
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(r.progress.back().first, r.progress.back().second) << "progress reaches done = total";
    }
}

}  // namespace
