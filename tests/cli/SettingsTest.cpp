// The command's parts as units: settings texts, --set, presets and the order they compose in; the
// compare picture, its label font, the progress bar's text; EXIF orientations.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "ComparePicture.h"
#include "Options.h"
#include "Progress.h"
#include "host/TestSupport.h"
#include "noctiva/host/Orientation.h"
#include "settings/Presets.h"
#include "settings/SeamCheck.h"
#include "settings/SettingsText.h"
#include "support/Thrown.h"

using namespace noctiva::cli;
using namespace noctiva::settings;
using noctiva::host::Grid;
using noctiva::host::Image;
using noctiva::host::Point;
using noctiva::host::Selection;
using noctiva::host::shownSize;

namespace {

std::size_t indexOf(const char* name) { return std::size_t(findShadowParameter(name)->number); }

TEST(SettingsText, WritesEveryEntryWithTwoBlanksBetweenAndReadsItBack) {
    ParameterValues values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::int32_t(i * 7919) - 200000;
    values[5] = INT32_MIN;
    values[50] = INT32_MAX;
    const std::string text = writeSettingsText(values);
    EXPECT_EQ(text.rfind("vek  Parameter0 -200000  Parameter1 -192081  Parameter2 -184162 ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with("  Parameter56 243464  Parameter57 251383 ")) << text;
    EXPECT_NE(text.find(" Parameter50 2147483647 "), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), 'P'), 58);
    ParameterValues read = defaultParameterValues();
    ASSERT_TRUE(readSettingsText(text, read));
    EXPECT_EQ(read, values);
}

TEST(SettingsText, ReadsTheWayTheModuleDoes) {
    const ParameterValues defaults = defaultParameterValues();
    struct Case {
        std::string_view text;
        bool accepted;
        std::vector<std::pair<std::size_t, std::int32_t>> expected;  // differences from the defaults
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"vek ", true, {}},
        {"vek  Parameter0 3 \0 Parameter1 4 "sv, true, {{0, 3}}},  // ends at a zero byte, as the module's C string
        {"kev  Parameter0 1 ", false, {}},
        {" kev Parameter0 7 ", true, {{0, 7}}},  // the signature's bytes reversed
        {"vek  Parameter3    -12 ", true, {{3, -12}}},
        {"vek  Parameter0 x ", true, {{0, 0}}},  // no digits reads as 0
        // Substring match: the search for Parameter5 finds "Parameter5" in "Parameter57 9", reads
        // the 7 that follows, and the cursor has passed the real Parameter57 entry.
        {"vek  Parameter57 9 ", true, {{5, 7}}},
        {"Parameter0 1", false, {}},
        // Beyond 32 bits the module saturates; wrapping 99999999999 would give 1215752191.
        {"vek  Parameter3 99999999999 ", true, {{3, INT32_MAX}}},
        {"vek  Parameter3 -99999999999 ", true, {{3, INT32_MIN}}},
        {"vek  Parameter3 999999999999999999999999 ", true, {{3, INT32_MAX}}},
        {"vek  Parameter3 2147483648 ", true, {{3, INT32_MAX}}},
        {"vek  Parameter3 -2147483649 ", true, {{3, INT32_MIN}}},
    };
    for (const Case& c : cases) {
        ParameterValues values = defaults;
        EXPECT_EQ(readSettingsText(c.text, values), c.accepted) << c.text;
        ParameterValues expected = defaults;
        for (auto [i, v] : c.expected) expected[i] = v;
        EXPECT_EQ(values, expected) << c.text;
    }
}

TEST(Assignment, AcceptsNamesAndIntegersAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        const char* parameter;
        std::int32_t value;
        const char* reason;  // part of the message when refused
    };
    const Case cases[] = {
        {"step2.mode=102", true, "step2.mode", 102, ""},
        {"Parameter57=4", true, "step1.mode", 4, ""},
        {"step4.toneSelector4=-1", true, "step4.toneSelector4", -1, ""},
        {"step2.impulseLevel=+9", true, "step2.impulseLevel", 9, ""},
        {"step2.mode=2147483647", true, "step2.mode", INT32_MAX, ""},
        {"step2.mode=-2147483648", true, "step2.mode", INT32_MIN, ""},
        {"step2.mode=2147483648", false, "", 0, "outside the 32-bit integer range"},
        {"step2.mode=-2147483649", false, "", 0, "outside the 32-bit integer range"},
        {"step2.mode=99999999999999999999", false, "", 0, "outside the 32-bit integer range"},
        {"step2.mode=1.5", false, "", 0, "is not an integer"},
        {"step2.mode=", false, "", 0, "is not an integer"},
        {"step2.mode=+-3", false, "", 0, "is not an integer"},
        {"step2.mode= 3", false, "", 0, "is not an integer"},
        {"step2.mode=0x10", false, "", 0, "is not an integer"},
        {"step9.mode=1", false, "", 0, "unknown parameter \"step9.mode\""},
        {"Parameter58=1", false, "", 0, "unknown parameter"},
        {"Parameter5x=1", false, "", 0, "unknown parameter"},
        {"step2.mode", false, "", 0, "is not NAME=VALUE"},
    };
    for (const Case& c : cases) {
        if (c.ok) {
            const Assignment a = parseAssignment(c.text);
            EXPECT_EQ(a.number, indexOf(c.parameter)) << c.text;
            EXPECT_EQ(a.value, c.value) << c.text;
        } else {
            const std::string what = testsupport::thrownWhat<std::invalid_argument>([&] { parseAssignment(c.text); });
            EXPECT_NE(what, "") << c.text << " was accepted";
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        }
    }
}

ParameterValues valuesOf(const std::optional<std::string>& text) {
    ParameterValues values{};
    values.fill(-777);  // so an entry missing from the text shows
    EXPECT_TRUE(text.has_value());
    if (text) {
        EXPECT_TRUE(readSettingsText(*text, values));
    }
    return values;
}

TEST(Composition, TheTextIsTheBaseAndTheSetsFollow) {
    CommandOptions o;
    EXPECT_FALSE(settingsFromOptions(o).has_value()) << "nothing asked: the module keeps its defaults";

    o.par1 = "anything at all";
    EXPECT_EQ(settingsFromOptions(o), "anything at all") << "a text without --set passes untouched";

    // A preset as the base and the later of two --set winning: pinned through the module by the command
    // tests, whose --save-par1 text must be exact.
    o = {};
    ParameterValues given = defaultParameterValues();
    given[indexOf("step2.mode")] = 105;
    given[indexOf("step1.mode")] = 4;
    o.par1 = writeSettingsText(given);
    o.sets = {"step1.edgeStrength=60"};
    ParameterValues expected = given;
    expected[indexOf("step1.edgeStrength")] = 60;
    EXPECT_EQ(valuesOf(settingsFromOptions(o)), expected);

    // A partial text is read over the defaults, as the module would read it.
    o.par1 = "vek  Parameter57 9 ";
    expected = defaultParameterValues();
    expected[5] = 7;  // "Parameter5" matched inside "Parameter57"; step1.mode keeps its default
    expected[indexOf("step1.edgeStrength")] = 60;
    EXPECT_EQ(valuesOf(settingsFromOptions(o)), expected);
}

TEST(Presets, EachIsACompleteTextThatChangesWhatItSays) {
    ASSERT_NE(findPreset("default"), nullptr);
    for (const Preset& p : presets()) {
        const std::string text = presetSettingsText(p);
        ParameterValues values = valuesOf(text);
        EXPECT_EQ(std::count(values.begin(), values.end(), -777), 0) << p.name << ": every entry present";
        const ParameterValues defaults = defaultParameterValues();
        std::size_t differences = 0;
        for (std::size_t i = 0; i < values.size(); ++i) differences += values[i] != defaults[i];
        std::size_t realChanges = 0;
        for (const PresetChange& c : p.changes) realChanges += defaults[indexOf(c.parameter)] != c.value;
        EXPECT_EQ(differences, realChanges) << p.name;
        EXPECT_EQ(differences == 0, std::string(p.name) == "default") << p.name;
    }
}

TEST(Rectangle, ParsesFourIntegersWithArea) {
    const auto s = parseRectangle("1,2,3,4", "selection");
    EXPECT_EQ((std::array{s.x, s.y, s.width, s.height}), (std::array{1, 2, 3, 4}));
    for (const char* bad : {"1,2,3", "1,2,3,4,5", "1;2;3;4", "a,b,c,d", "1,2,0,4", "1,2,3,-1", "1,2,3,4 x"})
        EXPECT_THROW(parseRectangle(bad, "selection"), UsageError) << bad;
}

// Which setting the seam warning names, and when it stays quiet; whether the pixels really differ is
// the seam table's business (e2e).
TEST(SeamWarning, NamesTheSettingThatReadsTooFar) {
    struct Case {
        std::map<const char*, int32_t> set;
        Area area;
        const char* expected;  // a part of the line, or null for no warning
    } cases[] = {
        {{}, {0, 0, 4000, 3000}, nullptr},
        {{{"step2.mode", 108}}, {0, 0, 4000, 3000}, nullptr},
        {{{"step2.mode", 108}, {"step1.mode", 1}}, {0, 0, 4000, 3000}, nullptr},
        {{{"step2.mode", 108}, {"step1.mode", 105}}, {0, 0, 4000, 3000}, "step1.mode 105 with step2.mode 108 reads 51"},
        {{{"step1.mode", 1}, {"step1.medianRadius1", 19}}, {0, 0, 251, 10}, "step1.medianRadius1 19 (step1.mode 1)"},
        {{{"step1.mode", 1}, {"step1.medianRadius1", 18}}, {0, 0, 251, 10}, nullptr},
        {{{"step1.mode", 1}, {"step1.medianRadius1", 99}}, {0, 0, 250, 250}, nullptr},
        {{{"step2.mode", 2}, {"step2.lumaMedianRadius", 51}}, {0, 0, 10, 251}, "step2.lumaMedianRadius 51 reads 51"},
        {{{"step2.mode", 2}, {"step2.lumaMedianRadius", 50}}, {0, 0, 10, 251}, nullptr},
        {{{"step2.mode", 9}}, {21, 0, 300, 300}, "step2.mode 9 with step2.preset9 0 on a selection"},
        {{{"step2.mode", 9}, {"step2.preset9", 1}}, {20, 39, 300, 300}, "step2.preset9 1 on a selection"},
        {{{"step2.mode", 9}}, {21, 0, 250, 300}, nullptr},
        {{{"step2.mode", 9}, {"step2.preset9", 2}}, {21, 19, 300, 300}, nullptr},
        {{{"step2.mode", 9}}, {13, 17, 300, 300}, nullptr},
    };
    for (const Case& c : cases) {
        ParameterValues values = defaultParameterValues();
        for (const auto& [name, v] : c.set) values[indexOf(name)] = v;
        const auto warning = seamWarning(writeSettingsText(values), c.area);
        if (c.expected == nullptr) {
            EXPECT_FALSE(warning) << *warning;
        } else {
            ASSERT_TRUE(warning) << c.expected;
            EXPECT_NE(warning->find(c.expected), std::string::npos) << *warning;
        }
    }
}

// --- The compare picture and the progress text --------------------------------------------------

// True when some pixel of the box is pure white (the label's ink) and some pure black (its box).
bool hasLabelInk(const Image& picture, int x0, int y0, int w, int h) {
    bool white = false, black = false;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const int r = picture.at(x, y, 0), g = picture.at(x, y, 1), b = picture.at(x, y, 2);
            white |= r == 255 && g == 255 && b == 255;
            black |= r == 0 && g == 0 && b == 0;
        }
    return white && black;
}

TEST(ComparePicture, SideBySideHoldsBothImagesAndTheirLabels) {
    for (int depth : {8, 16}) {
        // A flat mid-grey keeps the labels the only black and white in the picture.
        Image before(200, 120, 4, depth), after(200, 120, 4, depth);
        const std::uint16_t grey = depth == 16 ? 16384 : 128, other = depth == 16 ? 8192 : 64;
        for (std::size_t i = 0; i < before.sampleCount(); ++i) {
            before.setSample(i, grey);
            after.setSample(i, other);
        }
        const Image picture = comparePicture(before, after, std::nullopt, CompareLayout::SideBySide);
        const int gap = picture.width - 400;
        ASSERT_GE(gap, 2);
        EXPECT_EQ(std::tuple(picture.height, picture.channels, picture.depth), std::tuple(120, 3, 8)) << "alpha is left out";
        const std::uint16_t grey8 = 128, other8 = 64;  // 16384 and 8192 of 32768 round to these
        EXPECT_EQ(picture.at(199, 119, 0), grey8) << depth;
        EXPECT_EQ(picture.at(200 + gap, 119, 2), other8) << depth;
        EXPECT_EQ(picture.at(200, 60, 1), 255) << "the divider";
        EXPECT_TRUE(hasLabelInk(picture, 0, 0, 60, 30));
        EXPECT_TRUE(hasLabelInk(picture, 200 + gap, 0, 60, 30));
        EXPECT_FALSE(hasLabelInk(picture, 0, 60, 200, 60)) << "nothing drawn below the labels";
    }
}

TEST(ComparePicture, ACropShowsTheSameRegionOfBoth) {
    const Image before = hosttest::patternImage(50, 40, 3, 8, 1);
    const Image after = hosttest::patternImage(50, 40, 3, 8, 2);
    const Selection crop{10, 5, 30, 20};
    const Image side = comparePicture(before, after, crop, CompareLayout::SideBySide);
    ASSERT_EQ(side.height, 20);
    const int offset = side.width - 30;
    // Bottom-right corners lie outside the labels: the exact source samples.
    EXPECT_EQ(side.at(29, 19, 0), before.at(39, 24, 0));
    EXPECT_EQ(side.at(offset + 29, 19, 0), after.at(39, 24, 0));

    // The split picture of a crop: ComparePictureIsDrawnUpright.

    for (const Selection bad : {Selection{41, 0, 10, 10}, Selection{0, 31, 10, 10}, Selection{-1, 0, 5, 5},
                                Selection{0, 0, 0, 5}})
        EXPECT_THROW(comparePicture(before, after, bad, CompareLayout::Split), std::invalid_argument);
    EXPECT_THROW(comparePicture(before, hosttest::patternImage(50, 41, 3, 8), std::nullopt, CompareLayout::Split),
                 std::invalid_argument);
}

TEST(ComparePicture, LabelsClipAtTheEdgesOfTinyPictures) {
    for (int size : {1, 2, 7}) {
        const Image image = hosttest::patternImage(size, size, 3, 16);
        const Image picture = comparePicture(image, image, std::nullopt, CompareLayout::Split);
        EXPECT_EQ(picture.width, size);
    }
    Image canvas(10, 10, 3, 8);
    std::fill(canvas.samples8.begin(), canvas.samples8.end(), 100);
    drawLabel(canvas, -80, -5, "after", 2);  // wholly outside
    drawLabel(canvas, 8, 8, "before", 3);
    EXPECT_EQ(canvas.at(9, 9, 0), 0) << "the box reaches into the corner";
    EXPECT_EQ(canvas.at(5, 5, 0), 100) << "and no further";
    EXPECT_THROW(drawLabel(canvas, 0, 0, "BEFORE", 1), std::invalid_argument);
}

TEST(ProgressText, BarFloorsAndClamps) {
    struct Case {
        std::int64_t done, total;
        const char* expected;
    };
    const Case cases[] = {
        {0, 100, "[..........]   0%"},    {1, 3, "[###.......]  33%"},  {2, 3, "[######....]  66%"},
        {99, 100, "[#########.]  99%"},   {100, 100, "[##########] 100%"}, {150, 100, "[##########] 100%"},
        {-5, 100, "[..........]   0%"},   {5, 0, "[..........]   0%"},  {3'000'000'000LL, 3'000'000'001LL, "[#########.]  99%"},
    };
    for (const Case& c : cases) EXPECT_EQ(renderBar(c.done, c.total, 10), c.expected) << c.done << "/" << c.total;
    EXPECT_EQ(summaryLine(2.0, 5.0), "done in 2.00 s, 2.50 megapixels/s");
    EXPECT_EQ(summaryLine(0.0, 5.0), "done in 0.00 s");
    // Shares of the whole, rounded; streamed, reading and writing overlap the filter and may add
    // up past 100%; a phase measured below zero (clock skew) shows as 0%.
    EXPECT_EQ(summaryLine(2.0, 5.0, {0.5, 0.25, 1.25}),
              "done in 2.00 s, 2.50 megapixels/s (reading 25%, filtering 13%, writing 63%)");
    EXPECT_EQ(summaryLine(1.0, 1.0, {0.7, 0.2, 0.9}),
              "done in 1.00 s, 1.00 megapixels/s (reading 70%, filtering 20%, writing 90%)");
    EXPECT_EQ(summaryLine(1.0, 1.0, {0.5, -0.01, 0.51}),
              "done in 1.00 s, 1.00 megapixels/s (reading 50%, filtering 0%, writing 51%)");
}

// --- EXIF orientations 1 to 8: the mapping between the grid a picture is shown in and the grid it
// is stored in, checked against turning a small image by whole quarter turns and mirroring it as
// the orientations are defined; and the compare picture, which is drawn as the picture is shown.

Image turnedClockwise(const Image& in) {
    Image out(in.height, in.width, in.channels, in.depth);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < in.channels; ++c) out.set(x, y, c, in.at(y, in.height - 1 - x, c));
    return out;
}

Image mirrored(const Image& in) {
    Image out(in.width, in.height, in.channels, in.depth);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < in.channels; ++c) out.set(x, y, c, in.at(in.width - 1 - x, y, c));
    return out;
}

// The stored picture as a viewer shows it: the orientation's quarter turns clockwise, then the
// mirror left to right where it has one.
Image shownByTurning(const Image& stored, int orientation) {
    struct Reference {
        int quarterTurns;
        bool mirror;
    };
    static const Reference kReference[] = {{0, false}, {0, true}, {2, false}, {2, true},
                                           {1, true},  {1, false}, {3, true}, {3, false}};
    const Reference& r = kReference[orientation - 1];
    Image shown = stored;
    for (int i = 0; i < r.quarterTurns; ++i) shown = turnedClockwise(shown);
    return r.mirror ? mirrored(shown) : shown;
}

// Every pixel a value of its own (in channel 0).
Image numbered(int width, int height) {
    Image image(width, height, 3, 16);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.set(x, y, 0, std::uint16_t(y * width + x));
    return image;
}

std::vector<int> valuesIn(const Image& image, const Selection& r) {
    std::vector<int> values;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) values.push_back(image.at(x, y, 0));
    std::sort(values.begin(), values.end());
    return values;
}

class Orientations : public ::testing::TestWithParam<int> {};

TEST_P(Orientations, MapPointsAndRectanglesBetweenTheShownAndTheStoredGrid) {
    const int orientation = GetParam();
    const int width = 5, height = 3;
    const Image stored = numbered(width, height);
    const Image shown = shownByTurning(stored, orientation);
    ASSERT_EQ(shownSize(orientation, width, height), (Point{shown.width, shown.height}));
    EXPECT_EQ(shown.width == height, orientation >= 5) << "5 to 8 swap width and height";

    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const Point at = mapPoint({x, y}, Grid::Shown, orientation, width, height);
            ASSERT_EQ(stored.at(at.x, at.y, 0), shown.at(x, y, 0)) << x << "," << y;
            ASSERT_EQ(mapPoint(at, Grid::Stored, orientation, width, height), (Point{x, y})) << "round trip";
        }
    // Every rectangle of the shown grid covers the same pixels as its stored counterpart.
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x)
            for (int h = 1; y + h <= shown.height; ++h)
                for (int w = 1; x + w <= shown.width; ++w) {
                    const Selection r{x, y, w, h};
                    const Selection s = mapRectangle(r, Grid::Shown, orientation, width, height);
                    ASSERT_TRUE(s.x >= 0 && s.y >= 0 && s.x + s.width <= width && s.y + s.height <= height);
                    ASSERT_EQ(valuesIn(stored, s), valuesIn(shown, r)) << x << "," << y << "," << w << "," << h;
                    const Selection back = mapRectangle(s, Grid::Stored, orientation, width, height);
                    ASSERT_EQ(std::tuple(back.x, back.y, back.width, back.height), std::tuple(x, y, w, h));
                }
}

// The picture a person compares is the one they see: upright, its crop given as it is shown.
TEST_P(Orientations, ComparePictureIsDrawnUpright) {
    const int orientation = GetParam();
    const Image before = hosttest::patternImage(61, 47, 3, 8, 1), after = hosttest::patternImage(61, 47, 3, 8, 2);
    const Image shownBefore = shownByTurning(before, orientation), shownAfter = shownByTurning(after, orientation);
    const Image picture = comparePicture(before, after, std::nullopt, CompareLayout::SideBySide, orientation);
    ASSERT_EQ(picture.height, shownBefore.height);
    const int right = picture.width - shownBefore.width;  // where the after half begins
    ASSERT_GE(right, shownBefore.width + 2);
    for (int y = labelHeight(1) + 3; y < shownBefore.height; ++y)  // below the labels
        for (int x = 0; x < shownBefore.width; ++x)
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(picture.at(x, y, c), shownBefore.at(x, y, c)) << x << "," << y;
                ASSERT_EQ(picture.at(right + x, y, c), shownAfter.at(x, y, c)) << x << "," << y;
            }

    const Selection crop{3, 20, 30, 25};
    const Image split = comparePicture(before, after, crop, CompareLayout::Split, orientation);
    ASSERT_EQ(std::tuple(split.width, split.height), std::tuple(30, 25));
    EXPECT_EQ(split.at(0, 24, 0), shownBefore.at(3, 44, 0));
    EXPECT_EQ(split.at(14, 24, 1), shownBefore.at(17, 44, 1)) << "the last column of the left half";
    EXPECT_EQ(split.at(15, 24, 1), 255) << "the dividing line";
    EXPECT_EQ(split.at(16, 24, 1), shownAfter.at(19, 44, 1));
    EXPECT_EQ(split.at(29, 24, 1), shownAfter.at(32, 44, 1));
    // 47 x 61 for 5 to 8: a crop 50 wide fits only the upright picture of 1 to 4.
    const Selection wide{0, 0, 50, 10};
    if (orientation >= 5)
        EXPECT_THROW(comparePicture(before, after, wide, CompareLayout::Split, orientation), std::invalid_argument);
    else
        EXPECT_EQ(comparePicture(before, after, wide, CompareLayout::Split, orientation).width, 50);
}

INSTANTIATE_TEST_SUITE_P(Exif, Orientations, ::testing::Range(1, 9));

}  // namespace
