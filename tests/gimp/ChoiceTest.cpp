// The plug-in's pure parts: the preset or settings text a script or the dialog picks, what is
// remembered between runs, and the pixel path, which must hand back exactly what the command's file
// writer would.
#include <gtest/gtest.h>

#include <random>

#include "Choice.h"
#include "Pixels.h"
#include "noctiva/host/ImageFile.h"
#include "settings/Presets.h"
#include "support/Thrown.h"

namespace {

using namespace noctiva::gimp;
namespace host = noctiva::settings;
using noctiva::host::Image;
using noctiva::host::Selection;

// An empty choice and the automatic one both give no text; a bare settings text passes through
// unchanged, and a preset name gives that preset's own text.
TEST(GimpChoice, SettingsTextFollowsThePresetOrTheText) {
    // The expected text comes from the same library call, so this checks which source is picked,
    // not what a preset contains.
    const std::string impulse = host::presetSettingsText(*host::findPreset("impulse"));
    struct Case {
        Choice choice;
        std::optional<std::string> expected;
    } cases[] = {
        {{"", ""}, std::nullopt},
        {{"", "vek  Parameter50 1 "}, "vek  Parameter50 1 "},
        {{"impulse", ""}, impulse},
        {{kAutomatic, ""}, std::nullopt},  // the job chooses
    };
    for (const Case& c : cases)
        EXPECT_EQ(settingsTextFor(c.choice), c.expected) << c.choice.preset << "|" << c.choice.settings;
}

TEST(GimpChoice, RefusesAnUnknownPresetAndAPresetWithAText) {
    // The message must name the unknown preset and also list the known ones, of which
    // "grade-grain" is one.
    const std::string what = testsupport::thrownWhat<std::invalid_argument>([] { settingsTextFor({"no-such", ""}); });
    EXPECT_NE(what.find("unknown preset \"no-such\""), std::string::npos) << what;
    EXPECT_NE(what.find("grade-grain"), std::string::npos) << "names the known ones";
    // A preset together with a settings text is refused, and so is the automatic choice with a
    // text.
    EXPECT_THROW(settingsTextFor({"impulse", "vek "}), std::invalid_argument);
    EXPECT_THROW(settingsTextFor({kAutomatic, "vek "}), std::invalid_argument);
}

TEST(GimpChoice, RememberedValuesRoundTrip) {
    // The cases include a settings string with an embedded NUL (the length-3 constructor keeps
    // it), and amounts of 0 and 37 next to the default.
    const Choice cases[] = {{"", ""}, {"rank", ""}, {"", "vek  Parameter50 3 "}, {"x", std::string("a\0b", 3)},
                            {kAutomatic, "", 0}, {"rank", "", 37}};
    for (const Choice& c : cases) EXPECT_EQ(decodeChoice(encodeChoice(c)), c) << c.preset;
}

// A record of the plug-in before the amount: its choice, with the whole result.
TEST(GimpChoice, RecordWithoutAmountReadsAsAHundred) {
    // "NCV1", then a four-byte little-endian length of 4 and "rank", then a zero length for the
    // empty settings, with no amount field.
    std::vector<char> before = {'N', 'C', 'V', '1', 4, 0, 0, 0, 'r', 'a', 'n', 'k', 0, 0, 0, 0};
    EXPECT_EQ(decodeChoice(before), (Choice{"rank", "", 100}));
    // Four more bytes after the settings turn the old record into one that is refused, not one
    // read with an amount of 37.
    before.insert(before.end(), {37, 0, 0, 0});  // that layout has nothing after the settings
    EXPECT_FALSE(decodeChoice(before));
    std::vector<char> tooMuch = encodeChoice({"rank", "", 100});
    // Setting the fourth byte from the end to 101 turns the stored amount of 100 into 101, which
    // is refused.
    tooMuch[tooMuch.size() - 4] = char(101);
    EXPECT_FALSE(decodeChoice(tooMuch));
}

TEST(GimpChoice, DamagedRememberedValuesReadAsNone) {
    const std::vector<char> good = encodeChoice({"impulse", "vek  Parameter50 1 "});
    // Every strict prefix, the empty one included, must read as nothing.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(decodeChoice(std::span(good.data(), n))) << "truncated to " << n;
    std::vector<char> longer = good;
    longer.push_back('x');
    EXPECT_FALSE(decodeChoice(longer));
    std::vector<char> otherMagic = good;
    // Byte 3 is the '1' of "NCV1".
    otherMagic[3] = '2';
    EXPECT_FALSE(decodeChoice(otherMagic));
    std::vector<char> hugeLength = good;
    // Bytes 4 to 7 hold the preset's length; all 0xff claims far more bytes than the record has.
    hugeLength[4] = hugeLength[5] = hugeLength[6] = hugeLength[7] = char(0xff);
    EXPECT_FALSE(decodeChoice(hugeLength));
}

// --- Pixels --------------------------------------------------------------------------------------

std::vector<std::uint16_t> randomSamples(std::size_t n, std::uint16_t max, unsigned seed) {
    // A fixed seed keeps each run's samples the same; the distribution includes max.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(0, max);
    std::vector<std::uint16_t> v(n);
    for (auto& s : v) s = std::uint16_t(d(rng));
    return v;
}

TEST(GimpPixels, EverySixteenBitValueSurvivesAnUntouchedRoundTrip) {
    // 65536 pixels of three channels: pixel p holds p in every channel, so every 16-bit value
    // passes through in each channel.
    std::vector<std::uint16_t> all(65536 * 3);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::uint16_t(i / 3);
    const Image image = hostImageFrom16(all, 256, 256, 3);
    EXPECT_EQ(areaSamples16(image, all, Selection{0, 0, 256, 256}), all);
}

struct AreaCase {
    const char* name;
    int width, height, channels;
    Selection area;
};

class GimpPixelsArea : public ::testing::TestWithParam<AreaCase> {};

// Against the command's writer: the same samples for the area, changed or not.
TEST_P(GimpPixelsArea, SixteenBitAreaMatchesTheFileWriter) {
    const AreaCase& c = GetParam();
    const std::size_t n = std::size_t(c.width) * c.height * c.channels;
    // The original samples span the full range, so a lossy step would show.
    const std::vector<std::uint16_t> original = randomSamples(n, 65535, 7);
    Image filtered = hostImageFrom16(original, c.width, c.height, c.channels);
    const std::vector<std::uint16_t> noise = randomSamples(n, 40000, 8);  // some above 32768: saturate
    // Every third sample is overwritten. In four-channel cases this also reaches alpha.
    for (std::size_t i = 0; i < n; i += 3) filtered.samples16[i] = noise[i];
    // The reference: what the command's file writer produces from the same filtered image and
    // original.
    const std::vector<std::uint16_t> file = noctiva::host::fileSamples16(filtered, original);

    const std::vector<std::uint16_t> out = areaSamples16(filtered, original, c.area);
    // The output holds the area's rows in order, each pixel's channels together.
    ASSERT_EQ(out.size(), std::size_t(c.area.width) * c.area.height * c.channels);
    std::size_t k = 0;
    for (int y = c.area.y; y < c.area.y + c.area.height; ++y)
        for (int x = c.area.x; x < c.area.x + c.area.width; ++x)
            for (int ch = 0; ch < c.channels; ++ch, ++k)
                ASSERT_EQ(out[k], file[filtered.index(x, y, ch)]) << x << "," << y << " channel " << ch;
}

TEST_P(GimpPixelsArea, EightBitAreaIsTheFilteredSamplesClamped) {
    const AreaCase& c = GetParam();
    const std::size_t n = std::size_t(c.width) * c.height * c.channels;
    const std::vector<std::uint16_t> source = randomSamples(n, 255, 9);
    // Values are capped at 255 above, so narrowing to bytes loses nothing, as the next assertion
    // confirms.
    std::vector<std::uint8_t> bytes(source.begin(), source.end());
    Image filtered = hostImageFrom8(bytes, c.width, c.height, c.channels);
    ASSERT_EQ(filtered.widened(), source);
    // The area's first sample is set past the 8-bit range, so out[0] must be 255.
    filtered.set(c.area.x, c.area.y, 0, 300);  // saturates at 255
    const std::vector<std::uint8_t> out = areaSamples8(filtered, c.area);
    ASSERT_EQ(out.size(), std::size_t(c.area.width) * c.area.height * c.channels);
    EXPECT_EQ(out[0], 255);
    std::size_t k = 0;
    for (int y = c.area.y; y < c.area.y + c.area.height; ++y)
        for (int x = c.area.x; x < c.area.x + c.area.width; ++x)
            for (int ch = 0; ch < c.channels; ++ch, ++k) {
                // k == 0 is the clamped sample, already checked.
                if (k > 0) {
                    ASSERT_EQ(out[k], filtered.at(x, y, ch)) << x << "," << y;
                }
            }
}

// Shapes: the whole image, the last pixel with alpha, a one-pixel-wide column, and a block inside
// a wide image of odd width.
INSTANTIATE_TEST_SUITE_P(Areas, GimpPixelsArea,
                         ::testing::Values(AreaCase{"whole", 9, 7, 3, {0, 0, 9, 7}},
                                           AreaCase{"onePixelAtTheEnd", 9, 7, 4, {8, 6, 1, 1}},
                                           AreaCase{"offsetColumn", 17, 8, 3, {5, 1, 1, 7}},
                                           AreaCase{"offsetBlock", 251, 3, 4, {200, 1, 51, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GimpPixels, RefusesShapesAndAreasThatDoNotFit) {
    const std::vector<std::uint8_t> six(6);
    // Six bytes against the 12 a 2×2 RGB image needs.
    EXPECT_THROW(hostImageFrom8(six, 2, 2, 3), std::invalid_argument);  // 12 expected
    // The count fits here, so the two-channel layout itself is refused.
    EXPECT_THROW(hostImageFrom8(six, 1, 3, 2), std::invalid_argument);  // grey + alpha
    const Image image(4, 4, 3, 8);
    // Areas: a negative x, one past the right edge (3 + 2 > 4), a zero width, and a y equal to the
    // height.
    for (const Selection s : {Selection{-1, 0, 2, 2}, Selection{3, 0, 2, 1}, Selection{0, 0, 0, 1}, Selection{0, 4, 1, 1}})
        EXPECT_THROW(areaSamples8(image, s), std::invalid_argument) << s.x << "," << s.y << "," << s.width;
    const std::vector<std::uint16_t> wrong(5);
    // Five original samples against the 48 a 4×4 RGB image has.
    EXPECT_THROW(areaSamples16(Image(4, 4, 3, 16), wrong, Selection{0, 0, 1, 1}), std::invalid_argument);
}

}  // namespace
