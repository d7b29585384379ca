// Windowed runs: the windows' plan, and the real module run window by window against one run.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "noctiva/host/WindowedRun.h"
#ifdef NOCTIVA_MODULE_PATH
#include "support/NoctivaModule.h"
#endif

using namespace noctiva::host;

namespace {

// Every kept range starts where the previous ended, and each window's image holds its selection.
void expectCovering(const std::vector<WindowSpan>& windows, int begin, int end, int maxWindow) {
    ASSERT_FALSE(windows.empty());
    EXPECT_EQ(windows.front().keepBegin, begin);
    EXPECT_EQ(windows.back().keepEnd, end);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const WindowSpan& w = windows[i];
        if (i > 0) {
            EXPECT_EQ(w.keepBegin, windows[i - 1].keepEnd) << i;
        }
        EXPECT_LT(w.keepBegin, w.keepEnd) << i;
        EXPECT_LE(w.cropEnd - w.cropBegin, maxWindow) << i;
        EXPECT_EQ(w.cropBegin % 120, 0) << i;
        EXPECT_LE(w.cropBegin, w.filterBegin);
        EXPECT_LE(w.filterBegin, w.keepBegin);
        EXPECT_LE(w.keepEnd, w.filterEnd);
        EXPECT_LE(w.filterEnd, w.cropEnd);
        EXPECT_GE(w.filterBegin, begin);
        EXPECT_LE(w.filterEnd, end);
    }
}

TEST(WindowPlan, OneWindowWhenTheAxisFits) {
    EXPECT_EQ(planWindows(32767, 10, 32000), (std::vector<WindowSpan>{{0, 32767, 10, 32000, 10, 32000}}));
}

TEST(WindowPlan, KeptRangesCoverTheFilterRangeAtTileBoundaries) {
    struct Case {
        int extent, begin, end, maxWindow;
    };
    for (const Case c : {Case{33000, 0, 33000, 32767}, Case{65534, 0, 65534, 32767}, Case{40000, 7, 39990, 32767},
                         Case{2000, 0, 2000, 900}, Case{2171, 33, 2100, 1000}, Case{5000, 4999 - 300, 4999, 900},
                         Case{1000, 0, 1000, 999}, Case{33000, 32800, 32900, 1000}}) {
        SCOPED_TRACE(std::to_string(c.extent) + " [" + std::to_string(c.begin) + "," + std::to_string(c.end) +
                     ") max " + std::to_string(c.maxWindow));
        const std::vector<WindowSpan> windows = planWindows(c.extent, c.begin, c.end, c.maxWindow);
        expectCovering(windows, c.begin, c.end, c.maxWindow);
        for (const WindowSpan& w : windows) {
            // Kept ranges begin on the module's 200-pixel grid of the filter range.
            EXPECT_EQ((w.keepBegin - c.begin) % 200, 0);
            // A window that keeps after the first tile starts one whole tile before, so the
            // first kept tile has its full 50-pixel margin.
            if (w.keepBegin > c.begin) {
                EXPECT_EQ(w.keepBegin - w.filterBegin, 200);
            }
        }
    }
}

TEST(WindowPlan, RefusesWindowsTooSmallForATileAndItsNeighbours) {
    EXPECT_THROW(planWindows(5000, 0, 5000, 500), std::invalid_argument);
    EXPECT_THROW(planWindows(100, 50, 101, 32767), std::invalid_argument);
}

// A filter that sets every sample of its filter rectangle to `value` in one pass, and fails its
// Start with "out of memory" on run number `failingRun` (1-based, 0 = never).
RunResult fillWindows(Image& image, const RunOptions& options, std::uint16_t value, int failingRun) {
    int runs = 0;
    hosttest::script() = [&](pi::int16 sel, pi::FilterRecord* r, intptr_t*, pi::int16* result) {
        if (sel == pi::filterSelectorStart) {
            if (++runs == failingRun) {
                *result = pi::memFullErr;
                return;
            }
            r->inRect = pi::Rect16{0, 0, 0, 0};
            r->outRect = r->filterRect;
            r->outLoPlane = 0;
            r->outHiPlane = pi::int16(r->planes - 1);
        } else if (sel == pi::filterSelectorContinue) {
            const pi::Rect16 out = r->outRect;
            const int samples = (out.right - out.left) * r->planes;
            for (int y = 0; y < out.bottom - out.top; ++y) {
                auto* row = static_cast<unsigned char*>(r->outData) + std::ptrdiff_t(y) * r->outRowBytes;
                if (r->depth == 16)
                    std::fill_n(reinterpret_cast<std::uint16_t*>(row), samples, value);
                else
                    std::fill_n(row, samples, std::uint8_t(value));
            }
            r->outRect = pi::Rect16{0, 0, 0, 0};
        }
    };
    return runWindowed(hosttest::scriptedEntry, image, options, 900);
}

// Each window writes back its share of the selection and nothing beside it. A failure in a later
// window (of four) leaves the image as it was, though earlier windows wrote theirs.
TEST(WindowedRun, WindowsFillExactlyTheSelectionOrNothingAtAll) {
    for (const int failingRun : {0, 3})
        for (const int depth : {8, 16}) {
            SCOPED_TRACE(std::to_string(depth) + "-bit, failing run " + std::to_string(failingRun));
            const Image input = hosttest::patternImage(1903, 1199, 4, depth, 11);
            Image image = input;
            RunOptions options;
            options.selection = Selection{250, 7, 1402, 1151};
            const RunResult result = fillWindows(image, options, 9, failingRun);
            if (failingRun) {
                EXPECT_EQ(result.result, pi::memFullErr);
                EXPECT_EQ(result.failedSelector, "Start");
                EXPECT_TRUE(image == input);
                continue;
            }
            ASSERT_TRUE(result.ok()) << result.message();
            std::size_t wrong = 0;
            for (int y = 0; y < image.height; ++y)
                for (int x = 0; x < image.width; ++x) {
                    const bool inside = x >= 250 && x < 1652 && y >= 7 && y < 1158;
                    for (int c = 0; c < 4; ++c) wrong += image.at(x, y, c) != (inside ? 9 : input.at(x, y, c));
                }
            EXPECT_EQ(wrong, 0u);
        }
}

#ifdef NOCTIVA_MODULE_PATH
// Windows of at most 900 or 1000 pixels on images that fit in one run: the output must be the
// one run's to the bit, whatever the settings (wide borders, a tiling-dependent layered smoothing
// on a selection one pixel off its cell grid, a median reaching past the tile margins, whose
// result depends on where the tiles are cut), the depth, alpha or selection.
TEST(WindowedRun, RealModuleGivesTheOneRunResultToTheBit) {
    struct Setting {
        std::string name;
        std::map<int, std::int32_t> values;  // by parameter number
        int amount = kMaxAmount;
    };
    struct Shape {
        int width, height;
        std::optional<Selection> selection;
    };
    const std::vector<Setting> settings{
        {"default", {}},
        {"default, 37 % of it kept", {}, 37},
        {"step1 median radius 6, step2 mode 108", {{57, 1}, {51, 6}, {50, 108}}},
        {"step2 layered smoothing", {{50, 9}, {49, 0}}},
        {"step2 luma median reaching 60 pixels, past the tile margins", {{50, 2}, {36, 60}}},
    };
    const std::vector<Shape> shapes{
        {1517, 1011, std::nullopt},
        {1437, 1043, Selection{21, 161, 1301, 801}},
    };
    const Module& module = testsupport::noctivaModule();
    for (const Setting& setting : settings)
        for (const Shape& shape : shapes)
            for (const int depth : {8, 16}) {
                const int channels = depth == 8 ? 3 : 4;
                SCOPED_TRACE(setting.name + ", " + std::to_string(shape.width) + " x " + std::to_string(shape.height) +
                             ", " + std::to_string(depth) + "-bit" + (shape.selection ? ", selection" : ""));
                RunOptions options;
                options.par1 = testsupport::settingsWith(setting.values);
                options.selection = shape.selection;
                options.amount = setting.amount;
                const Image input = hosttest::patternImage(shape.width, shape.height, channels, depth, 7);
                Image whole = input;
                const RunResult one = runFilter(module, whole, options);
                ASSERT_TRUE(one.ok()) << one.message();
                ASSERT_NE(whole, input);
                for (const int maxWindow : {900, 1000}) {
                    Image windowed = input;
                    const RunResult parts = runWindowed(module, windowed, options, maxWindow);
                    ASSERT_TRUE(parts.ok()) << parts.message();
                    EXPECT_GT(parts.tilesServed, one.tilesServed) << "windows overlap by whole tiles";
                    EXPECT_TRUE(windowed == whole) << "window limit " << maxWindow;
                }
            }
}

TEST(WindowedRun, ProgressRisesToTheWholeImage) {
    Image image = hosttest::patternImage(2000, 400, 3, 8, 5);
    std::vector<std::pair<std::int32_t, std::int32_t>> seen;
    RunOptions options;
    options.onProgress = [&seen](std::int32_t done, std::int32_t total) { seen.emplace_back(done, total); };
    ASSERT_TRUE(runWindowed(testsupport::noctivaModule(), image, options, 900).ok());
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first) << i;
    EXPECT_EQ(seen.back().first, seen.back().second);
}

// A change of the input moves only output inside what reachedBy names (a region's invalidation).
TEST(WindowedRun, ChangesReachNoFartherThanReachedBy) {
    const Image input = hosttest::patternImage(1517, 1011, 3, 8, 3);
    Image whole = input;
    ASSERT_TRUE(runFilter(testsupport::noctivaModule(), whole).ok());
    for (const Selection& c : {Selection{0, 0, 1, 1}, Selection{249, 199, 3, 3}, Selection{1500, 1000, 17, 11},
                               Selection{1310, 640, 60, 1}, Selection{400, 0, 1, 1011}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        Image changed = input;
        for (int y = c.y; y < c.y + c.height; ++y)
            for (int x = c.x; x < c.x + c.width; ++x) changed.set(x, y, 0, std::uint16_t(255 - changed.at(x, y, 0)));
        ASSERT_TRUE(runFilter(testsupport::noctivaModule(), changed).ok());
        const auto [x0, x1] = reachedBy(input.width, c.x, c.x + c.width);
        const auto [y0, y1] = reachedBy(input.height, c.y, c.y + c.height);
        std::size_t moved = 0, outside = 0;
        for (int y = 0; y < input.height; ++y)
            for (int x = 0; x < input.width; ++x)
                for (int ch = 0; ch < 3; ++ch)
                    if (changed.at(x, y, ch) != whole.at(x, y, ch)) {
                        ++moved;
                        outside += x < x0 || x >= x1 || y < y0 || y >= y1;
                    }
        EXPECT_GT(moved, 0u);
        EXPECT_EQ(outside, 0u);
    }
}
#endif

}  // namespace
