// The compare picture, its label font and the progress bar's text.
#include <gtest/gtest.h>

#include "ComparePicture.h"
#include "Progress.h"
#include "host/TestSupport.h"

using namespace noctiva::cli;
using noctiva::host::Image;
using noctiva::host::Selection;

namespace {

// True when some pixel of the box is pure white (the label's ink) and some pure black (its box).
bool hasLabelInk(const Image& picture, int x0, int y0, int w, int h) {
    // Both flags must be set somewhere in the box, not in the same pixel. Only channels 0 to 2 are
    // read, so the picture must have at least three channels.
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
    // Both input depths must give the same 8-bit RGB picture. The 16-bit run checks that samples
    // are scaled down rather than cut.
    for (int depth : {8, 16}) {
        // A flat mid-grey keeps the labels the only black and white in the picture.
        Image before(200, 120, 4, depth), after(200, 120, 4, depth);
        // The two halves get different values, so a pixel shows which source it came from.
        const std::uint16_t grey = depth == 16 ? 16384 : 128, other = depth == 16 ? 8192 : 64;
        for (std::size_t i = 0; i < before.sampleCount(); ++i) {
            before.setSample(i, grey);
            after.setSample(i, other);
        }
        const Image picture = comparePicture(before, after, std::nullopt, CompareLayout::SideBySide);
        // The picture is the two 200-wide images plus whatever lies between them. For example, a
        // width of 404 gives a gap of 4, and the after half starts at column 204.
        const int gap = picture.width - 400;
        ASSERT_GE(gap, 2);
        EXPECT_EQ(std::tuple(picture.height, picture.channels, picture.depth), std::tuple(120, 3, 8)) << "alpha is left out";
        const std::uint16_t grey8 = 128, other8 = 64;  // 16384 and 8192 of 32768 round to these
        // Pixel (199, 119) is the bottom-right corner of the before half, as far as possible from
        // the labels at the top left.
        EXPECT_EQ(picture.at(199, 119, 0), grey8) << depth;
        EXPECT_EQ(picture.at(200 + gap, 119, 2), other8) << depth;
        // Column 200 is the first column past the before image, inside the gap.
        EXPECT_EQ(picture.at(200, 60, 1), 255) << "the divider";
        // Each half's label lies within the top-left 60 x 30 box of that half.
        EXPECT_TRUE(hasLabelInk(picture, 0, 0, 60, 30));
        EXPECT_TRUE(hasLabelInk(picture, 200 + gap, 0, 60, 30));
        // Rows 60 to 119 of the left half hold only the flat grey, so neither pure black nor pure
        // white may appear there.
        EXPECT_FALSE(hasLabelInk(picture, 0, 60, 200, 60)) << "nothing drawn below the labels";
    }
}

TEST(ComparePicture, CropAndSplitShowTheSameRegionOfBoth) {
    const Image before = hosttest::patternImage(50, 40, 3, 8, 1);
    const Image after = hosttest::patternImage(50, 40, 3, 8, 2);
    // Fields are x, y, width and height, so the crop covers source columns 10 to 39 and rows 5 to
    // 24. Picture pixel (29, 19) therefore comes from source pixel (39, 24).
    const Selection crop{10, 5, 30, 20};
    const Image side = comparePicture(before, after, crop, CompareLayout::SideBySide);
    ASSERT_EQ(side.height, 20);
    // In the side-by-side picture the after half is the last 30 columns, so it starts at the width
    // minus 30.
    const int offset = side.width - 30;
    // Bottom-right corners lie outside the labels: the exact source samples.
    EXPECT_EQ(side.at(29, 19, 0), before.at(39, 24, 0));
    EXPECT_EQ(side.at(offset + 29, 19, 0), after.at(39, 24, 0));

    const Image split = comparePicture(before, after, crop, CompareLayout::Split);
    // Split gives one picture as wide as the crop, not two halves placed next to each other.
    ASSERT_EQ(split.width, 30);
    EXPECT_EQ(split.at(0, 19, 1), before.at(10, 24, 1));
    // Columns 0 to 14 come from the before image at source column x + 10. Column 14 maps to source
    // column 24.
    EXPECT_EQ(split.at(14, 19, 1), before.at(24, 24, 1)) << "the last column of the left half";
    // Column 15, which is 30 / 2, is the divider and is taken from neither image.
    EXPECT_EQ(split.at(15, 19, 1), 255) << "the dividing line";
    // From column 16 onward the after image is used at the same offset: 16 + 10 gives 26.
    EXPECT_EQ(split.at(16, 19, 1), after.at(26, 24, 1));
    EXPECT_EQ(split.at(29, 19, 2), after.at(39, 24, 2));

    // Each of these is refused: 41 + 10 runs past a width of 50, 31 + 10 runs past a height of 40,
    // x is negative, and the width is zero.
    for (const Selection bad : {Selection{41, 0, 10, 10}, Selection{0, 31, 10, 10}, Selection{-1, 0, 5, 5},
                                Selection{0, 0, 0, 5}})
        EXPECT_THROW(comparePicture(before, after, bad, CompareLayout::Split), std::invalid_argument);
    // Before and after images of different sizes are refused even without a crop.
    EXPECT_THROW(comparePicture(before, hosttest::patternImage(50, 41, 3, 8), std::nullopt, CompareLayout::Split),
                 std::invalid_argument);
}

TEST(ComparePicture, LabelsClipAtTheEdgesOfTinyPictures) {
    // These sizes are smaller than a label, yet the split picture keeps the input width and does
    // not throw.
    for (int size : {1, 2, 7}) {
        const Image image = hosttest::patternImage(size, size, 3, 16);
        const Image picture = comparePicture(image, image, std::nullopt, CompareLayout::Split);
        EXPECT_EQ(picture.width, size);
    }
    Image canvas(10, 10, 3, 8);
    std::fill(canvas.samples8.begin(), canvas.samples8.end(), 100);
    // A label that lies wholly off the canvas must neither throw nor change any pixel.
    drawLabel(canvas, -80, -5, "after", 2);  // wholly outside
    // Only the clipped top-left part of this label, at scale 3, lands in the bottom-right corner.
    drawLabel(canvas, 8, 8, "before", 3);
    EXPECT_EQ(canvas.at(9, 9, 0), 0) << "the box reaches into the corner";
    EXPECT_EQ(canvas.at(5, 5, 0), 100) << "and no further";
    // The same word in capitals is refused with invalid_argument, while the lower-case words above
    // are drawn.
    EXPECT_THROW(drawLabel(canvas, 0, 0, "BEFORE", 1), std::invalid_argument);
}

TEST(ProgressText, BarFloorsAndClamps) {
    struct Case {
        std::int64_t done, total;
        const char* expected;
    };
    // Percentages are floored: 1 of 3 is 33.3%, which gives 33% and 3 of 10 marks. Values of 150
    // are clamped to 100, and -5 or a total of 0 are clamped to 0. The last case needs 64-bit
    // counts and floors to 99%.
    const Case cases[] = {
        {0, 100, "[..........]   0%"},    {1, 3, "[###.......]  33%"},  {2, 3, "[######....]  66%"},
        {99, 100, "[#########.]  99%"},   {100, 100, "[##########] 100%"}, {150, 100, "[##########] 100%"},
        {-5, 100, "[..........]   0%"},   {5, 0, "[..........]   0%"},  {3'000'000'000LL, 3'000'000'001LL, "[#########.]  99%"},
    };
    for (const Case& c : cases) EXPECT_EQ(renderBar(c.done, c.total, 10), c.expected) << c.done << "/" << c.total;
    // 5.0 megapixels over 2.0 s gives 2.50 megapixels/s. A time of zero leaves the rate out
    // instead of dividing by zero.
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

}  // namespace
