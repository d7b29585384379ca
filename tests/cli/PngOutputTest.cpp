// PNG output through the command, large enough that its pixel data is compressed in several bands
// on several threads: libpng itself (not our reader) must decode every pixel the module produced,
// at each compression choice. The fake module inverts RGB and carries alpha.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

using namespace noctiva::host;
namespace fs = std::filesystem;

namespace {

struct Decoded {
    int width = 0, height = 0, channels = 0, depth = 0;
    std::vector<std::uint16_t> samples;  // file values
};

// libpng's classic reader, no transformations: what any PNG reader sees in the file.
bool decodeWithLibpng(const fs::path& path, Decoded& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    if (!setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
        out.width = int(png_get_image_width(png, info));
        out.height = int(png_get_image_height(png, info));
        out.channels = png_get_channels(png, info);
        out.depth = png_get_bit_depth(png, info);
        png_bytepp rows = png_get_rows(png, info);
        out.samples.clear();
        for (int y = 0; y < out.height; ++y)
            for (int i = 0; i < out.width * out.channels; ++i)
                out.samples.push_back(out.depth == 16 ? std::uint16_t(rows[y][2 * i] << 8 | rows[y][2 * i + 1])
                                                      : rows[y][i]);
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return ok;
}

// Noise on top (deflate stores it), a smooth ramp below (deflate codes it): both block kinds end bands.
Image noiseAndRamp(int w, int h, int channels, int depth) {
    Image image = hosttest::patternImage(w, h, channels, depth, 11);
    for (int y = h / 2; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                image.setSample(image.index(x, y, c), std::uint16_t((x * (c + 1) + y) % (image.maxValue() + 1)));
    return image;
}

struct OutputCase {
    int width, height, channels, depth;
};

class PngOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(PngOutput, LibpngDecodesEveryPixelAtEveryCompression) {
    const OutputCase c = GetParam();
    const fs::path folder = hosttest::scratchFolder("pngout");
    const Image image = noiseAndRamp(c.width, c.height, c.channels, c.depth);
    saveImage(folder / "in.png", image, FileFormat::Png);
    for (const char* mode : {"fast", "default", "small"}) {
        const fs::path out = folder / (std::string(mode) + ".png");
        const clitest::Outcome o = clitest::filter(folder / "in.png", out, std::string(" --compression ") + mode);
        ASSERT_EQ(o.status, 0) << o.err;
        Decoded d;
        ASSERT_TRUE(decodeWithLibpng(out, d)) << mode;
        ASSERT_EQ(d.width, c.width);
        ASSERT_EQ(d.height, c.height);
        ASSERT_EQ(d.channels, c.channels);
        ASSERT_EQ(d.depth, c.depth);
        for (std::size_t i = 0; i < d.samples.size(); ++i) {
            const std::uint16_t v = image.sample(i);
            const bool alpha = c.channels == 4 && i % 4 == 3;
            const std::uint16_t inverted = alpha ? v : std::uint16_t(image.maxValue() - v);
            const std::uint16_t expected = c.depth == 16 ? fileFromHost16(inverted) : inverted;
            ASSERT_EQ(d.samples[i], expected) << mode << ", sample " << i;
        }
    }
}

// 4.5 MB of RGB rows (three bands), RGBA 16-bit of 2.8 MB (two), a width of 1 mod 8 and an odd
// height, and one small enough for a single band.
INSTANTIATE_TEST_SUITE_P(Command, PngOutput,
                         ::testing::Values(OutputCase{1500, 1000, 3, 8}, OutputCase{700, 500, 4, 16},
                                           OutputCase{1201, 777, 4, 8}, OutputCase{1001, 399, 3, 16},
                                           OutputCase{9, 7, 3, 8}));

}  // namespace
