// EXIF orientations 1 to 8: the mapping between the grid a picture is shown in and the grid it is
// stored in, checked against turning a small image by whole quarter turns and mirroring it as the
// orientations are defined; and the compare picture, which is drawn as the picture is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ComparePicture.h"
#include "host/TestSupport.h"
#include "noctiva/host/Orientation.h"

using namespace noctiva::host;
using noctiva::cli::CompareLayout;
using noctiva::cli::comparePicture;
using noctiva::cli::labelHeight;

namespace {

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
