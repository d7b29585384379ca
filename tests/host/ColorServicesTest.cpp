// Colour services: fixed points of the textbook formulas and round trips over a grid of colours.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

#include "noctiva/host/ColorServices.h"

using noctiva::host::convertColor;

namespace {

// One in-place conversion from RGB into `space`, with the four components it must produce; the
// slots a space does not use must come back as zero.
struct Known {
    pi::int16 space;
    pi::int16 rgb[3];
    pi::int16 expected[4];
};

// Worked example: gray of pure red is 76, which matches 0.299 × 255 = 76.2 rounded down.
TEST(ColorServices, KnownColours) {
    const Known cases[] = {
        {pi::plugIncolorServicesHSBSpace, {255, 0, 0}, {0, 255, 255, 0}},
        {pi::plugIncolorServicesHSBSpace, {0, 0, 255}, {240, 255, 255, 0}},
        {pi::plugIncolorServicesHSBSpace, {128, 128, 128}, {0, 0, 128, 0}},
        {pi::plugIncolorServicesHSLSpace, {0, 255, 0}, {120, 255, 128, 0}},
        {pi::plugIncolorServicesHSLSpace, {255, 255, 255}, {0, 0, 255, 0}},
        {pi::plugIncolorServicesCMYKSpace, {255, 255, 255}, {0, 0, 0, 0}},
        {pi::plugIncolorServicesCMYKSpace, {0, 0, 0}, {0, 0, 0, 255}},
        {pi::plugIncolorServicesCMYKSpace, {255, 0, 0}, {0, 255, 255, 0}},
        {pi::plugIncolorServicesGraySpace, {255, 255, 255}, {255, 0, 0, 0}},
        {pi::plugIncolorServicesGraySpace, {255, 0, 0}, {76, 0, 0, 0}},
        {pi::plugIncolorServicesLabSpace, {255, 255, 255}, {255, 128, 128, 0}},
        {pi::plugIncolorServicesLabSpace, {0, 0, 0}, {0, 128, 128, 0}},
        {pi::plugIncolorServicesLabSpace, {255, 0, 0}, {136, 208, 195, 0}},  // L* 53.2, a* 80.1, b* 67.2
    };
    for (const Known& c : cases) {
        // The fourth slot starts at zero because convertColor writes its result over the same
        // array, so all four slots are compared afterwards.
        pi::int16 v[4] = {c.rgb[0], c.rgb[1], c.rgb[2], 0};
        ASSERT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, c.space, v), pi::noErr);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(v[i], c.expected[i]) << "space " << c.space << " colour " << c.rgb[0] << "," << c.rgb[1] << ","
                                           << c.rgb[2] << " component " << i;
    }
}

// Worst differences after RGB -> space -> RGB over a grid of colours. A hue step of one degree moves a
// component of a saturated colour by up to 255 / 120, so the hue spaces get 3. 8-bit Lab is coarse
// near black in sRGB, so its RGB round trip is loose there; the Lab values themselves must come back
// within 2 from a trip through RGB.
TEST(ColorServices, RoundTripsThroughEverySpaceStayClose) {
    // ASSERT_EQ inside a lambda returns only from the lambda, so a failed conversion records a
    // failure but the grid loop carries on.
    const auto convert = [](pi::int16 from, pi::int16 to, pi::int16 (&v)[4]) { ASSERT_EQ(convertColor(from, to, v), pi::noErr); };
    const pi::int16 rgb = pi::plugIncolorServicesRGBSpace, lab = pi::plugIncolorServicesLabSpace;
    // Each space is paired with its worst allowed per-component difference after RGB -> space ->
    // RGB; RGB to itself must be exact.
    const std::pair<pi::int16, int> spaces[] = {{rgb, 0}, {pi::plugIncolorServicesHSBSpace, 3},
                                                {pi::plugIncolorServicesHSLSpace, 3}, {pi::plugIncolorServicesCMYKSpace, 1}};
    // Each step divides 255 (15 × 17, 17 × 15, 51 × 5), so every axis includes both 0 and 255: 18
    // × 16 × 6 = 1728 colours.
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 51) {
                const std::string colour = std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
                for (const auto& [space, tolerance] : spaces) {
                    pi::int16 v[4] = {pi::int16(r), pi::int16(g), pi::int16(b), 0};
                    convert(rgb, space, v);
                    convert(space, rgb, v);
                    EXPECT_LE(std::max({std::abs(v[0] - r), std::abs(v[1] - g), std::abs(v[2] - b)}), tolerance) << space << ": " << colour;
                }
                // Lab is checked from the Lab side: `first` is the grid colour's Lab, and `again`
                // goes Lab -> RGB -> Lab and must land within 2 of it.
                pi::int16 first[4] = {pi::int16(r), pi::int16(g), pi::int16(b), 0};
                convert(rgb, lab, first);
                pi::int16 again[4] = {first[0], first[1], first[2], 0};
                convert(lab, rgb, again);
                convert(rgb, lab, again);
                EXPECT_LE(std::max({std::abs(again[0] - first[0]), std::abs(again[1] - first[1]), std::abs(again[2] - first[2])}), 2)
                    << "Lab of " << colour;
            }
}

TEST(ColorServices, GrayGoesToNeutralAndBack) {
    // Every one of the 256 levels must expand to three equal components and then map back to
    // exactly the same level, with no drift in either direction.
    for (int g = 0; g < 256; ++g) {
        pi::int16 v[4] = {pi::int16(g), 0, 0, 0};
        ASSERT_EQ(convertColor(pi::plugIncolorServicesGraySpace, pi::plugIncolorServicesRGBSpace, v), pi::noErr);
        EXPECT_TRUE(v[0] == g && v[1] == g && v[2] == g) << g;
        ASSERT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, pi::plugIncolorServicesGraySpace, v), pi::noErr);
        EXPECT_EQ(v[0], g);
    }
}

TEST(ColorServices, OutOfRangeInputIsClampedAndUnknownSpacesRefused) {
    // 300 and 1000 lie above 255 and -5 below 0; the only requirement is that the resulting hue
    // stays in [0, 360).
    pi::int16 v[4] = {300, -5, 1000, 0};
    ASSERT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, pi::plugIncolorServicesHSBSpace, v), pi::noErr);
    EXPECT_GE(v[0], 0);
    EXPECT_LT(v[0], 360);
    // -30 wraps to 330, which lies between 300 and 360 at full saturation and brightness: red 255,
    // green 0, blue (360 - 330) / 60 × 255 = 127.5, giving 128.
    pi::int16 hue[4] = {-30, 255, 255, 0};  // -30 degrees is 330
    ASSERT_EQ(convertColor(pi::plugIncolorServicesHSBSpace, pi::plugIncolorServicesRGBSpace, hue), pi::noErr);
    EXPECT_EQ(std::tuple(hue[0], hue[1], hue[2]), std::tuple(255, 0, 128));
    pi::int16 w[4] = {1, 2, 3, 4};
    // XYZ as a target and the chosen space as a source are both refused with paramErr.
    EXPECT_EQ(convertColor(pi::plugIncolorServicesRGBSpace, pi::plugIncolorServicesXYZSpace, w), pi::paramErr);
    EXPECT_EQ(convertColor(pi::plugIncolorServicesChosenSpace, pi::plugIncolorServicesRGBSpace, w), pi::paramErr);
    // Both refused calls used the same array, so its first component must still be 1.
    EXPECT_EQ(w[0], 1) << "a refused conversion leaves the components alone";
}

}  // namespace
