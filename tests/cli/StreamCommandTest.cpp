// The command streaming a file against the same command on the whole image (NOCTIVA_WHOLE_IMAGE=1):
// byte-identical outputs over formats, depths, alpha, grey, tiled TIFF, selections and sizes that
// are no multiple of the tile.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "support/TiffWriter.h"

using namespace noctiva::host;
using clitest::q;
using clitest::run;
namespace fs = std::filesystem;

namespace {

enum class Kind { Png, PngTextsAfter, Jpeg, Tiff, TiledTiff };

struct Case {
    const char* name;
    Kind kind;
    int width, height, channels, depth;
    bool grey;
    const char* outExtension;
    const char* extra;  // more options
};

// A picture with smooth parts and noise, so the filter changes it visibly but not everywhere.
Image picture(int w, int h, int channels, int depth, bool grey) {
    Image image(w, h, channels, depth);
    const Image noise = hosttest::patternImage(w, h, channels, depth, 11);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                const int g = grey && c < 3 ? 0 : c;
                const unsigned base = unsigned((x * 3 + y * 2 + g * 50) % 256), n = noise.at(x, y, grey && c < 3 ? 0 : c);
                const unsigned v8 = std::min(255u, base / 2 + (depth == 16 ? n >> 8 : n) / 4);
                image.set(x, y, c, std::uint16_t(depth == 16 ? v8 * 128 + (n & 127) : v8));
            }
    return image;
}

// Moves a PNG's text chunks behind its pixels, before the end chunk (as some writers put them).
void moveTextsBehindPixels(const fs::path& path) {
    const std::string bytes = clitest::readFile(path);
    std::string kept = bytes.substr(0, 8), texts, end;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const std::size_t length = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        const std::string type = bytes.substr(at + 4, 4), chunk = bytes.substr(at, 12 + length);
        (type == "tEXt" || type == "zTXt" || type == "iTXt" ? texts : type == "IEND" ? end : kept) += chunk;
        at += 12 + length;
    }
    ASSERT_FALSE(texts.empty());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kept << texts << end;
}

class StreamedCommand : public ::testing::TestWithParam<Case> {};

TEST_P(StreamedCommand, OutputIsByteIdenticalToTheWholeImagePath) {
    const Case c = GetParam();
    const fs::path folder = hosttest::scratchFolder(c.name);
    Image image = picture(c.width, c.height, c.channels, c.depth, c.grey);
    fs::path in;
    LoadedImage source;
    source.grey = c.grey;
    if (c.depth == 16) {
        // File values the host scale cannot say exactly: a sample the filter leaves alone must
        // come back as it was in the file, on both paths.
        source.original16 = image.samples16;
        for (std::size_t i = 0; i < image.samples16.size(); ++i) {
            source.original16[i] = std::uint16_t(std::min<std::size_t>(65535, image.samples16[i] * 2u + (i % 3)));
            if (c.grey) source.original16[i] = source.original16[i - i % image.channels];
            if (c.grey && image.channels == 4 && i % 4 == 3) source.original16[i] = std::uint16_t(i * 7);
            image.samples16[i] = hostFromFile16(source.original16[i]);
        }
    }
    source.image = image;
    source.metadata.texts = {{"Description", "streamed"}};  // a text TIFF holds too
    source.metadata.resolution = Metadata::Resolution{300, 300, Metadata::Unit::Inch};
    switch (c.kind) {
        case Kind::Png: saveImage(in = folder / "in.png", image, FileFormat::Png, &source); break;
        case Kind::PngTextsAfter:
            saveImage(in = folder / "in.png", image, FileFormat::Png, &source);
            moveTextsBehindPixels(in);
            break;
        case Kind::Jpeg: saveImage(in = folder / "in.jpg", image, FileFormat::Jpeg, &source); break;
        case Kind::Tiff: saveImage(in = folder / "in.tif", image, FileFormat::Tiff, &source); break;
        case Kind::TiledTiff:
            testsupport::writeTiff(in = folder / "in.tif", image, {PHOTOMETRIC_RGB, COMPRESSION_LZW, 0, 64, 48});
            break;
    }
    const fs::path streamed = folder / (std::string("streamed.") + c.outExtension);
    const fs::path whole = folder / (std::string("whole.") + c.outExtension);
    const std::string args = q(in) + " --progress" + clitest::moduleArgument() + " " + c.extra + " -o ";
    const clitest::Outcome s = run(args + q(streamed));
    ASSERT_EQ(s.status, 0) << s.err;
    const clitest::Outcome w = run(args + q(whole), "NOCTIVA_WHOLE_IMAGE=1 ");
    ASSERT_EQ(w.status, 0) << w.err;
    // The whole-image path names its phases on the bar; the streamed bar covers them at once.
    EXPECT_NE(w.err.find("filtering ["), std::string::npos) << w.err;
    EXPECT_EQ(s.err.find("filtering ["), std::string::npos) << "the file was not streamed: " << s.err;
    const std::string streamedBytes = clitest::readFile(streamed), wholeBytes = clitest::readFile(whole);
    ASSERT_FALSE(streamedBytes.empty());
    EXPECT_TRUE(streamedBytes == wholeBytes) << "streamed output differs from the whole-image output";
    if (c.kind == Kind::PngTextsAfter) {
        EXPECT_EQ(loadImage(streamed).metadata.texts, source.metadata.texts) << "the texts were not kept";
    }
    // The filter did work: the output is not the input's pixels.
    EXPECT_NE(loadImage(streamed).image, loadImage(in).image);
    EXPECT_EQ(fs::remove(streamed), true);
    EXPECT_EQ(hosttest::filesIn(folder), 2) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Files, StreamedCommand,
    ::testing::Values(Case{"png8", Kind::Png, 451, 263, 3, 8, false, "png", ""},
                      Case{"png16rgba", Kind::Png, 613, 457, 4, 16, false, "png", ""},
                      Case{"png16grey", Kind::Png, 300, 521, 3, 16, true, "png", "--selection 17,260,201,200"},
                      Case{"png8greyalpha", Kind::Png, 251, 333, 4, 8, true, "tif", ""},
                      // Read twice: the texts behind the pixels are needed before the first row.
                      Case{"pngtextsafter", Kind::PngTextsAfter, 333, 251, 3, 8, false, "png", ""},
                      Case{"pngtextsaftertotiff", Kind::PngTextsAfter, 401, 203, 4, 16, false, "tif", ""},
                      Case{"jpeg", Kind::Jpeg, 517, 409, 3, 8, false, "jpg", "--quality 85"},
                      Case{"jpegtopng", Kind::Jpeg, 250, 251, 3, 8, false, "png", "--selection 0,51,250,200"},
                      Case{"tiff16", Kind::Tiff, 401, 450, 3, 16, false, "tif", "--selection 3,99,398,300"},
                      Case{"tiff16tojpeg", Kind::Tiff, 333, 444, 3, 16, false, "jpg", ""},
                      Case{"tiledtiff", Kind::TiledTiff, 301, 203, 4, 8, false, "tif", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
