// Exact at the image's edges and seam-free between tiles, through our host and the real module:
// step 2's neighbour passes past the right and bottom edge, worked out by hand; the five-level
// wavelet forms tiled against one tile; every mode of every step at default and extreme reach; and
// the tiles the host is asked for.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/OneTile.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Session.h"
#include "settings/SeamCheck.h"
#include "support/NoctivaModule.h"

using namespace noctiva::host;
using e2etest::differingSamples;

namespace {

using testsupport::kStep1Mode, testsupport::kStep2Mode, testsupport::kStep3Mode, testsupport::kStep4Mode;
constexpr int kLumaMedianRadius = 36, kRankPreset3 = 38, kRankPreset6 = 43, kPreset9 = 49;
constexpr int kMedianRadius1 = 51, kMedianRadius2 = 52, kMedianRadius4 = 55, kPreset3 = 56;

// With `tiles`, how many the host served.
Image runTiled(Image image, const std::string& text, const std::optional<Selection>& selection = {}, int* tiles = nullptr) {
    RunOptions options;
    options.par1 = text;
    options.selection = selection;
    options.failOnLeak = true;
    const RunResult r = runFilter(testsupport::noctivaModule().entry(), image, options);
    EXPECT_TRUE(r.ok()) << r.message();
    if (tiles) *tiles = r.tilesServed;
    return image;
}

// ---- the edge rule

// A grey 8-bit image: 100 everywhere, 110 in the last column and the last row. Grey v becomes
// L = 255 v with a = b = 32767, and L comes back as R = (L - 11) >> 8, G = B = (L + 22) >> 8.
// The image is one tile whose processing area runs 20 pixels past the right and bottom edge; the
// passes read their neighbours at those positions, where every one of them is the edge pixel.
Image steppedGrey() {
    Image image(61, 45, 3, 8);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c)
                image.set(x, y, c, x == image.width - 1 || y == image.height - 1 ? 110 : 100);
    return image;
}

using Rgb = std::array<int, 3>;
void expectPixel(const Image& image, int x, int y, Rgb want, const char* what) {
    EXPECT_EQ((Rgb{image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2)}), want) << what << " at (" << x << ", " << y << ")";
}

struct EdgeCase {
    const char* name;
    int mode;
    Rgb edge, inside, nextToEdge;
};

TEST(EdgeRule, NeighbourPassesPastTheRightAndBottomEdgeReadTheEdgePixel) {
    const EdgeCase cases[] = {
        // Mode 1, defaults (k 15, off -768). The last position of a row past the edge sees C = N = S
        // = W = E = 28050: both averages give C back, so L = 28050 -> (109, 109, 109). (Taking W from
        // the column left of the edge would give max 28050, min 25500, avg 27412, out 27624 -> 107.)
        // Inside: a flat 25500 stays -> 99. Left of the edge column: C = N = S = W = 25500,
        // E = 28050, avg 26137; only the second test holds: (25500 + 2 * 26137) / 3 = 25924 -> 101.
        {"impulse", 1, {109, 109, 109}, {99, 99, 99}, {101, 101, 101}},
        // Mode 4, defaults (k 5). Median and rank filter quantise to the bin floor: 25500 -> 25344,
        // 28050 -> 27904 (the edge column's window holds six 110s). Texture past the edge: all four
        // neighbours equal C, t = 0, m = 0, so the blend keeps 27904 -> R (27904 - 11) >> 8 = 108,
        // G = B = (27904 + 22) >> 8 = 109. Inside: 25344 -> (98, 99, 99). Left of the edge column:
        // t = (2560 - 1024) * 12 = 18432, m = 4: (12 * 25344 + 4 * 25500) >> 4 = 25383 -> (99, 99, 99).
        // (With W from the column left of the edge, m = 4 there and the edge would drift to 28050.)
        {"blend", 4, {108, 109, 109}, {98, 99, 99}, {99, 99, 99}},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image out = runTiled(steppedGrey(), testsupport::settingsWith({{kStep2Mode, c.mode}}));
        const int X = out.width - 1, Y = out.height - 1;
        for (int y = 0; y <= Y; ++y) expectPixel(out, X, y, c.edge, "last column");
        for (int x = 0; x <= X; ++x) expectPixel(out, x, Y, c.edge, "last row");
        for (int y = 2; y < Y - 2; ++y) expectPixel(out, X - 1, y, c.nextToEdge, "next to the last column");
        for (int x = 2; x < X - 2; ++x) expectPixel(out, x, Y - 1, c.nextToEdge, "next to the last row");
        expectPixel(out, X / 2, Y / 2, c.inside, "inside");
    }
}

// ---- tiled against one tile

void expectSeamFree(const Image& input, const std::string& text, int* tiles = nullptr) {
    const Image whole = e2etest::wholeImageAsOneTile(input, text);
    const Image tiled = runTiled(input, text, {}, tiles);
    EXPECT_EQ(differingSamples(whole, tiled), 0u) << input.width << " x " << input.height << ", " << input.depth
                                                   << "-bit";
    EXPECT_NE(tiled, input) << "the settings must change the image for the comparison to mean anything";
}

// Every mode of every step, at its default and at extreme radii and levels. A row either matches
// one tile, or its settings read farther than the tile margins cover and the command warns about
// them. The grain modes (step 3 mode 5, step 4 modes 4 and 5) are left out: their noise is drawn
// per pixel in visiting order, so no two tilings share it; everything else of them is per pixel.
struct Row {
    std::string name;
    std::map<int, int32_t> settings;
    std::optional<Selection> selection;
};
std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

std::vector<Row> seamTable() {
    std::vector<Row> rows;
    auto add = [&](std::string name, std::map<int, int32_t> s, std::optional<Selection> selection = {}) {
        rows.push_back({std::move(name), std::move(s), selection});
    };
    // Step 1 (step 2 bypassed, so that step 1's own reach shows); mode 3 through its presets.
    for (int mode : {1, 2, 4, 5, 100, 105})
        add("step1_mode" + std::to_string(mode), {{kStep1Mode, mode}, {kStep2Mode, 0}});
    for (int preset : {0, 1, 2, 3, 4, 5})
        add("step1_mode3_preset" + std::to_string(preset), {{kStep1Mode, 3}, {kPreset3, preset}, {kStep2Mode, 0}});
    // Extreme radii: the largest that fit beside step 2's default reach, and beyond any margin.
    add("step1_mode1_radius18", {{kStep1Mode, 1}, {kMedianRadius1, 18}});
    add("step1_mode2_radius60", {{kStep1Mode, 2}, {kMedianRadius2, 60}, {kStep2Mode, 0}});
    add("step1_mode4_radius15", {{kStep1Mode, 4}, {kMedianRadius4, 15}});
    add("step1_mode4_radius150", {{kStep1Mode, 4}, {kMedianRadius4, 150}});
    // Step 2, each mode and preset.
    for (int mode : {1, 2, 4, 5, 7, 100, 101, 102, 103, 104, 105, 106, 107, 108, 110, 111})
        add("step2_mode" + std::to_string(mode), {{kStep2Mode, mode}});
    for (int preset : {1, 4, 7, 10})
        add("step2_mode3_preset" + std::to_string(preset), {{kStep2Mode, 3}, {kRankPreset3, preset}});
    for (int preset : {0, 3, 6})
        add("step2_mode6_preset" + std::to_string(preset), {{kStep2Mode, 6}, {kRankPreset6, preset}});
    for (int preset : {0, 1, 2, 3})
        add("step2_mode9_preset" + std::to_string(preset), {{kStep2Mode, 9}, {kPreset9, preset}});
    add("step2_mode2_radius40", {{kStep2Mode, 2}, {kLumaMedianRadius, 40}});
    add("step2_mode2_radius50", {{kStep2Mode, 2}, {kLumaMedianRadius, 50}});
    add("step2_mode2_radius150", {{kStep2Mode, 2}, {kLumaMedianRadius, 150}});
    // Both steps at their widest specified reach together.
    add("step1_mode3_preset3_step2_mode102", {{kStep1Mode, 3}, {kPreset3, 3}, {kStep2Mode, 102}});
    add("step1_mode105_step2_mode106", {{kStep1Mode, 105}, {kStep2Mode, 106}});
    add("step1_mode4_step2_mode108", {{kStep1Mode, 4}, {kStep2Mode, 108}});
    add("step1_mode2_radius10_step2_mode108", {{kStep1Mode, 2}, {kMedianRadius2, 10}, {kStep2Mode, 108}});
    add("step1_mode2_radius10_step2_mode110", {{kStep1Mode, 2}, {kMedianRadius2, 10}, {kStep2Mode, 110}});
    // Selections off the 20-pixel grid of the layered smoothing's budget cells: by 13 and 17 pixels
    // the border covers the cells; one pixel past a cell edge, or one before, it does not.
    const Selection offGrid{13, 17, 310, 270}, onePast{21, 19, 300, 265};
    add("step2_mode9_preset0_offgrid", {{kStep2Mode, 9}, {kPreset9, 0}}, offGrid);
    add("step2_mode9_preset1_onepast", {{kStep2Mode, 9}, {kPreset9, 1}}, onePast);
    add("step2_mode104_offgrid", {}, offGrid);
    add("step2_mode106_onepast", {{kStep2Mode, 106}}, onePast);
    // Steps 3 and 4, deterministic modes, behind the default step 2.
    for (int mode : {1, 2, 3, 4}) add("step3_mode" + std::to_string(mode), {{kStep3Mode, mode}});
    add("step4_mode1", {{kStep4Mode, 1}, {0, 40}, {1, 30}});
    add("step4_mode2", {{kStep4Mode, 2}, {2, 60}, {3, 20}});
    add("step4_mode3", {{kStep4Mode, 3}, {5, 40}, {6, 50}});
    return rows;
}

class SeamTable : public ::testing::TestWithParam<Row> {};

TEST_P(SeamTable, TiledEqualsOneTileOrTheCommandWarns) {
    // 330 x 290: two tiles each way, the seams at x = 200 and y = 200; small, so the table stays quick.
    const int depth = GetParam().settings.size() % 2 == 0 ? 8 : 16;
    const Image input = testsupport::samplePhoto(330, 290, depth);
    const std::string text = testsupport::settingsWith(GetParam().settings);
    const std::optional<Selection>& selection = GetParam().selection;
    const Selection area = selection.value_or(Selection{0, 0, input.width, input.height});
    const auto warning = noctiva::settings::seamWarning(text, {area.x, area.y, area.width, area.height});
    const size_t differing = differingSamples(e2etest::wholeImageAsOneTile(input, text, selection),
                                              runTiled(input, text, selection));
    if (!warning) {
        EXPECT_EQ(differing, 0u) << "within reach, so the borders must hide every tile edge";
    } else {
        EXPECT_NE(warning->find("step"), std::string::npos) << *warning;
        std::cout << "[ limit    ] " << GetParam().name << ": " << differing << " samples differ; " << *warning << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, SeamTable, ::testing::ValuesIn(seamTable()),
                         [](const auto& info) { return info.param.name; });

// ---- the tiles

// Three tiles each way, the last ones of odd size, so that middle tiles meet neighbours on both
// sides. Every mode's seams on two tiles each way are the seam table's; here the widest borders, and
// the five-level wavelet forms on odd sizes of the photograph.
TEST(Seams, TiledRunEqualsOneTileOverTheWholeImage) {
    for (const auto& overrides : {std::map<int, std::int32_t>{}, {{50, 108}}, {{57, 4}, {50, 104}}}) {
        const std::string text = testsupport::settingsWith(overrides);
        for (int depth : {8, 16}) {
            SCOPED_TRACE(std::to_string(depth) + "-bit, " + std::to_string(overrides.size()) + " overrides");
            int tiles = 0;
            expectSeamFree(hosttest::patternImage(613, 457, 3, depth, 7), text, &tiles);
            EXPECT_EQ(tiles, 9) << "three rows of three tiles";
        }
    }
    const std::map<int, int32_t> forms[] = {{{kStep2Mode, 102}}, {{kStep2Mode, 106}}, {{kStep2Mode, 9}, {kPreset9, 3}}};
    for (const auto& form : forms)
        for (const auto& [w, h] : {std::pair{451, 300}, std::pair{1031, 777}})
            for (int depth : {8, 16}) {
                SCOPED_TRACE("mode " + std::to_string(form.at(kStep2Mode)));
                expectSeamFree(testsupport::samplePhoto(w, h, depth), testsupport::settingsWith(form));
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

TEST(Tiles, TheHostIsAskedForExactlyTheTilesRowByRow) {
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
    }
}

}  // namespace
