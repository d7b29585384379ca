// TIFF inputs in strip layouts and compressions our own writer does not produce: every pixel read
// in place, whatever the strip height and the last strip's shortfall; and the input's lossless
// compression kept on output.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "support/TiffWriter.h"

using namespace noctiva::host;
namespace fs = std::filesystem;

namespace {

struct StripCase {
    int width, height, channels, depth;
    uint32_t stripRows;
    uint16_t compression;
};

class TiffStrips : public ::testing::TestWithParam<StripCase> {};

TEST_P(TiffStrips, ReadEveryRowAndKeepTheCompression) {
    const StripCase c = GetParam();
    const fs::path folder = hosttest::scratchFolder("strips");
    const Image image = hosttest::patternImage(c.width, c.height, c.channels, c.depth, 3);
    testsupport::writeTiff(folder / "in.tif", image,
                           {uint16_t(c.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK), c.compression, c.stripRows});
    const LoadedImage loaded = loadImage(folder / "in.tif");
    // Grey files come back as RGB(A) beside a grey flag; 16-bit samples keep their file values
    // beside the host's.
    if (c.channels >= 3) {
        if (c.depth == 8) {
            EXPECT_EQ(loaded.image, image);
        } else {
            EXPECT_EQ(loaded.original16, image.samples16);
        }
    }
    EXPECT_EQ(loaded.tiffCompression, c.compression);
    saveImage(folder / "out.tif", loaded.image, FileFormat::Tiff, &loaded);
    const LoadedImage again = loadImage(folder / "out.tif");
    EXPECT_EQ(again.tiffCompression, c.compression) << "the input's compression is kept";
    EXPECT_EQ(again.image, loaded.image);
    EXPECT_EQ(again.grey, loaded.grey);
}

// Strips of one row, of a few rows with a short last strip, of exactly the height, of more than the
// height; rows wider than our own 256 KiB strips; 16-bit; every lossless compression kept.
INSTANTIATE_TEST_SUITE_P(
    Host, TiffStrips,
    ::testing::Values(StripCase{5, 9, 3, 8, 1, COMPRESSION_NONE}, StripCase{5, 9, 3, 8, 4, COMPRESSION_NONE},
                      StripCase{7, 3, 4, 16, 3, COMPRESSION_NONE}, StripCase{3, 5, 1, 8, 1000, COMPRESSION_NONE},
                      StripCase{30000, 3, 3, 16, 2, COMPRESSION_NONE}, StripCase{33, 17, 3, 8, 5, COMPRESSION_LZW},
                      StripCase{33, 17, 4, 16, 6, COMPRESSION_ADOBE_DEFLATE},
                      StripCase{33, 17, 2, 8, 16, COMPRESSION_PACKBITS}));

}  // namespace
