// The command streaming a file against the same command on the whole image (NOCTIVA_WHOLE_IMAGE=1):
// byte-identical outputs over formats, depths, alpha, grey, tiled TIFF, selections and sizes that
// are no multiple of the tile. TIFF through the command in strips, tiles and separate planes: the
// pixels written must be the ones the same picture gives through PNG (another codec altogether),
// read back by plain libtiff, with the input's layout and compression kept. Strip heights are chosen
// against the decoder's bands, the encoder's strips and the filter's tile rows, so their seams fall
// everywhere.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Session.h"
#include "support/TiffWriter.h"

using namespace noctiva::host;
using clitest::q;
using clitest::run;
using clitest::runOk;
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

// The file samples of `loaded` (grey files come back as RGB(A)), `channels` per pixel.
std::vector<std::uint16_t> fileSamples(const LoadedImage& loaded, int channels) {
    const Image& image = loaded.image;
    std::vector<std::uint16_t> out;
    out.reserve(std::size_t(image.width) * image.height * channels);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const int hc = loaded.grey ? (c == 0 ? 0 : 3) : c;
                const std::size_t i = image.index(x, y) + std::size_t(hc);
                out.push_back(image.depth == 16 ? loaded.original16[i] : image.samples8[i]);
            }
    return out;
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
    const std::string extension = *c.outExtension ? std::string(".") + c.outExtension : "";
    const fs::path streamed = folder / ("streamed" + extension), whole = folder / ("whole" + extension);
    const std::string args = q(in) + " --progress" + clitest::moduleArgument() + " " + c.extra + " -o ";
    const clitest::Outcome s = runOk(args + q(streamed));
    const clitest::Outcome w = runOk(args + q(whole), "NOCTIVA_WHOLE_IMAGE=1 ");
    // The whole-image path names its phases on the bar; the streamed bar covers them at once.
    EXPECT_NE(w.err.find("filtering ["), std::string::npos) << w.err;
    EXPECT_EQ(s.err.find("filtering ["), std::string::npos) << "the file was not streamed: " << s.err;
    const std::string streamedBytes = clitest::readFile(streamed), wholeBytes = clitest::readFile(whole);
    ASSERT_FALSE(streamedBytes.empty());
    EXPECT_TRUE(streamedBytes == wholeBytes) << "streamed output differs from the whole-image output";
    if (c.kind == Kind::PngTextsAfter) {
        EXPECT_EQ(loadImage(streamed).metadata.texts, source.metadata.texts) << "the texts were not kept";
    }
    // Size, depth, grey and alpha kept, the format the output's name asks for (none: the input's);
    // stored losslessly, alpha and what lies outside the selection come back as the file had them.
    const LoadedImage before = loadImage(in), after = loadImage(streamed);
    FileFormat format = before.format;
    formatFromExtension(streamed, format);
    const Image& a = after.image;
    const int depth = format == FileFormat::Jpeg ? 8 : c.depth;
    ASSERT_EQ(std::tuple(after.format, a.width, a.height, a.depth, a.channels, after.grey),
              std::tuple(format, c.width, c.height, depth, c.channels, c.grey));
    Selection area{0, 0, c.width, c.height};
    if (const char* at = std::strstr(c.extra, "--selection ")) {
        ASSERT_EQ(std::sscanf(at, "--selection %d,%d,%d,%d", &area.x, &area.y, &area.width, &area.height), 4);
    }
    const int fc = c.grey ? c.channels - 2 : c.channels;  // channels in the file
    const std::vector<std::uint16_t> was = fileSamples(before, fc), is = fileSamples(after, fc);
    for (std::size_t i = 0; i < was.size() && before.format != FileFormat::Jpeg && format != FileFormat::Jpeg; ++i) {
        const int x = int(i / std::size_t(fc)) % c.width, y = int(i / std::size_t(fc)) / c.width;
        const bool inside = x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height;
        const bool alpha = fc % 2 == 0 && int(i % std::size_t(fc)) == fc - 1;
        ASSERT_TRUE((inside && !alpha) || is[i] == was[i]) << "alpha or outside the selection, sample " << i;
    }
    EXPECT_NE(a, before.image) << "the filter did nothing";
    EXPECT_EQ(fs::remove(streamed), true);
    EXPECT_EQ(hosttest::filesIn(folder), 2) << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Files, StreamedCommand,
    ::testing::Values(Case{"png8", Kind::Png, 451, 263, 3, 8, false, "png", "--preset default"},
                      Case{"png16rgba", Kind::Png, 613, 457, 4, 16, false, "png", "--preset default"},
                      Case{"png16grey", Kind::Png, 300, 521, 3, 16, true, "png", "--preset default --selection 17,260,201,200"},
                      Case{"png8greyalpha", Kind::Png, 251, 333, 4, 8, true, "tif", "--preset default"},
                      // Read twice: the texts behind the pixels are needed before the first row.
                      Case{"pngtextsafter", Kind::PngTextsAfter, 333, 251, 3, 8, false, "png", "--preset default"},
                      Case{"pngtextsaftertotiff", Kind::PngTextsAfter, 401, 203, 4, 16, false, "tif", "--preset default"},
                      Case{"jpeg", Kind::Jpeg, 517, 409, 3, 8, false, "jpg", "--preset default --quality 85"},
                      Case{"jpegtopng", Kind::Jpeg, 250, 251, 3, 8, false, "png", "--preset default --selection 0,51,250,200"},
                      Case{"tiff16", Kind::Tiff, 401, 450, 3, 16, false, "tif", "--preset default --selection 3,99,398,300"},
                      Case{"tiff16tojpeg", Kind::Tiff, 333, 444, 3, 16, false, "jpg", "--preset default"},
                      Case{"tiledtiff", Kind::TiledTiff, 301, 203, 4, 8, false, "tif", "--preset default"},
                      Case{"tiff16tonoextension", Kind::Tiff, 241, 203, 4, 16, false, "", "--preset default"},
                      // Without settings: chosen from the noise measured in a first pass over the file.
                      Case{"png16greyauto", Kind::Png, 300, 521, 3, 16, true, "png", "--selection 17,260,201,200"},
                      Case{"jpegauto", Kind::Jpeg, 517, 409, 3, 8, false, "jpg", "--auto --quality 85"},
                      Case{"tiff16auto", Kind::Tiff, 401, 450, 4, 16, false, "tif", ""},
                      Case{"tiledtiffauto", Kind::TiledTiff, 301, 203, 4, 8, false, "tif", "--auto --set step2.mode=101"},
                      Case{"edgeselection", Kind::Png, 260, 211, 3, 8, false, "png", "--preset default --selection 259,0,1,211"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- TIFF layouts against the PNG route ---------------------------------------------------------

struct TiffCase {
    const char* name;
    int width, height, fileChannels, depth;
    uint32_t stripRows;  // 0: tiles, square of `tile` or else 64 x 48
    uint16_t compression;
    const char* extra = "";            // more options
    uint16_t expectedCompression = 0;  // of the output; 0: the input's
    bool separate = false;             // a plane per channel
    uint32_t tile = 0;
    uint16_t predictor = PREDICTOR_HORIZONTAL;  // with deflate or LZW
};

// `samples` (file values, `c.fileChannels` a pixel) as a TIFF of `c`'s layout.
void writeTiff(const fs::path& path, const TiffCase& c, const std::vector<std::uint16_t>& samples) {
    Image file(c.width, c.height, c.fileChannels, c.depth);
    for (std::size_t i = 0; i < samples.size(); ++i) file.setSample(i, samples[i]);
    const bool predicted = c.compression == COMPRESSION_ADOBE_DEFLATE || c.compression == COMPRESSION_LZW;
    const uint32_t tw = c.stripRows ? 0u : c.tile ? c.tile : 64u, th = c.stripRows ? 0u : c.tile ? c.tile : 48u;
    testsupport::writeTiff(path, file,
                           {c.fileChannels >= 3 ? uint16_t(PHOTOMETRIC_RGB) : uint16_t(PHOTOMETRIC_MINISBLACK),
                            c.compression, c.stripRows, tw, th, c.separate,
                            predicted ? c.predictor : uint16_t(PREDICTOR_NONE)});
}

// A TIFF as libtiff alone reads it: every sample (none when it cannot) and its layout.
struct TiffRead {
    std::vector<std::uint16_t> samples;
    uint16_t compression = 0, planar = 0, channels = 0;
    uint32_t tileWidth = 0, tileHeight = 0;
};

TiffRead readTiff(const fs::path& path) {
    TiffRead r;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return r;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &r.channels);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &r.compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &r.planar);
    const uint16_t planes = r.planar == PLANARCONFIG_SEPARATE ? r.channels : 1;
    const std::size_t perPlane = r.channels / planes, pixelBytes = perPlane * (bits / 8);
    std::vector<std::uint8_t> row(std::size_t(w) * pixelBytes), tile;
    const uint32_t &tw = r.tileWidth, &th = r.tileHeight;
    if (TIFFIsTiled(t)) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &r.tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &r.tileHeight);
        tile.resize(static_cast<std::size_t>(TIFFTileSize(t)));
    }
    r.samples.resize(std::size_t(w) * h * r.channels);
    bool ok = true;
    for (uint16_t plane = 0; plane < planes; ++plane)
        for (uint32_t y = 0; y < h && ok; ++y) {
            for (uint32_t x = 0; tw && x < w && ok; x += tw) {  // a row of tiles, each read again per row
                ok = TIFFReadTile(t, tile.data(), x, y, 0, plane) >= 0;
                std::memcpy(&row[x * pixelBytes], &tile[std::size_t(y % th) * tw * pixelBytes],
                            std::min(tw, w - x) * pixelBytes);
            }
            ok = ok && (tw || TIFFReadScanline(t, row.data(), y, plane) >= 0);
            for (std::size_t s = 0; s < std::size_t(w) * perPlane; ++s) {
                std::uint16_t v = row[s];
                if (bits == 16) std::memcpy(&v, &row[2 * s], 2);
                r.samples[(std::size_t(y) * w + s / perPlane) * r.channels + (planes > 1 ? plane : s % perPlane)] = v;
            }
        }
    TIFFClose(t);
    if (!ok) r.samples.clear();
    return r;
}

class TiffCommand : public ::testing::TestWithParam<TiffCase> {};

// The layout written back as it came, the pixels those the PNG route gives.
TEST_P(TiffCommand, PixelsAsThroughPngAndLayoutKept) {
    const TiffCase c = GetParam();
    const fs::path folder = hosttest::scratchFolder(c.name);
    // The picture as a PNG first: what the PNG route makes of it is the reference.
    const bool grey = c.fileChannels <= 2;
    const int hostChannels = grey ? c.fileChannels + 2 : c.fileChannels;
    const Image image = picture(c.width, c.height, hostChannels, c.depth, grey);
    LoadedImage source;
    source.grey = grey;
    source.image = image;
    if (c.depth == 16) source.original16 = fileSamples16(image, {});
    saveImage(folder / "in.png", image, FileFormat::Png, &source);
    const LoadedImage png = loadImage(folder / "in.png");
    ASSERT_EQ(png.grey, grey);
    writeTiff(folder / "in.tif", c, fileSamples(png, c.fileChannels));

    const std::string options = " -q" + clitest::moduleArgument() + " " + c.extra + " -o ";
    runOk(q(folder / "in.png") + options + q(folder / "out.png"));
    runOk(q(folder / "in.tif") + options + q(folder / "out.tif"));

    const TiffRead got = readTiff(folder / "out.tif");
    ASSERT_FALSE(got.samples.empty()) << "libtiff cannot read the output";
    EXPECT_EQ(got.channels, c.fileChannels);
    EXPECT_EQ(got.compression, c.expectedCompression ? c.expectedCompression : c.compression);
    EXPECT_EQ(got.planar, c.separate && c.fileChannels > 1 ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    const uint32_t tw = c.stripRows ? 0u : c.tile ? c.tile : 64u, th = c.stripRows ? 0u : c.tile ? c.tile : 48u;
    EXPECT_EQ(std::pair(got.tileWidth, got.tileHeight), std::pair(tw, th));
    const std::vector<std::uint16_t> expected = fileSamples(loadImage(folder / "out.png"), c.fileChannels);
    ASSERT_EQ(got.samples.size(), expected.size());
    std::size_t first = 0;
    while (first < expected.size() && got.samples[first] == expected[first]) ++first;
    EXPECT_EQ(first, expected.size()) << "first differing sample at row " << first / (std::size_t(c.width) * c.fileChannels);
    EXPECT_NE(got.samples, fileSamples(png, c.fileChannels)) << "the filter did nothing";
    EXPECT_EQ(hosttest::filesIn(folder), 4) << "a temporary file was left behind";
}

constexpr uint16_t kNone = COMPRESSION_NONE, kLzw = COMPRESSION_LZW, kDeflate = COMPRESSION_ADOBE_DEFLATE;

// Strip heights: 1, odd ones that meet neither the 32-row bands nor the 200-px tiles, 48 (whole
// strips straight into the bands), one strip for the image; grey and alpha, 8 and 16 bits; tiles
// and separate planes.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffCommand,
    ::testing::Values(TiffCase{"rgb8none1", 413, 437, 3, 8, 1, kNone},
                      // Rows wider than our own 256 KiB strips; one strip taller than the image.
                      TiffCase{"rgb16wide", 30000, 3, 3, 16, 2, kNone},
                      TiffCase{"grey8tallstrip", 13, 5, 1, 8, 1000, kNone},
                      TiffCase{"rgb8none7", 413, 437, 3, 8, 7, kNone},
                      TiffCase{"rgb8none48", 300, 421, 3, 8, 48, kNone},
                      TiffCase{"rgba8onestrip", 211, 405, 4, 8, 405, kNone},
                      TiffCase{"rgba8lzw5", 333, 410, 4, 8, 5, kLzw},
                      TiffCase{"rgb16deflate3", 257, 409, 3, 16, 3, kDeflate},
                      TiffCase{"rgba16deflate33", 301, 430, 4, 16, 33, kDeflate},
                      // One strip, one tile: inflated without the strip workers.
                      TiffCase{"rgb16deflateonestrip", 211, 205, 3, 16, 205, kDeflate},
                      TiffCase{"tiles16deflate", 60, 45, 3, 16, 0, kDeflate},
                      TiffCase{"grey8packbits9", 350, 402, 1, 8, 9, COMPRESSION_PACKBITS},
                      TiffCase{"greyalpha16deflate", 222, 444, 2, 16, 17, kDeflate},
                      TiffCase{"grey16none", 401, 399, 1, 16, 64, kNone},
                      TiffCase{"tiles8lzw", 301, 403, 3, 8, 0, kLzw},
                      TiffCase{"tiles16none", 260, 250, 4, 16, 0, kNone},
                      TiffCase{"tiledRgb8Deflate", 75, 53, 3, 8, 0, kDeflate, "", 0, false, 32},
                      TiffCase{"tiledRgba16Lzw", 75, 53, 4, 16, 0, kLzw, "", 0, false, 16},
                      TiffCase{"tiledGrey8None", 75, 53, 1, 8, 0, kNone, "", 0, false, 48},
                      TiffCase{"planarRgb8None", 75, 53, 3, 8, 16, kNone, "", 0, true},
                      TiffCase{"planarRgba8Deflate", 75, 53, 4, 8, 16, kDeflate, "", 0, true},
                      TiffCase{"planarRgb16Lzw", 75, 53, 3, 16, 16, kLzw, "", 0, true},
                      TiffCase{"planarRgba16Deflate", 75, 53, 4, 16, 16, kDeflate, "", 0, true, 0, PREDICTOR_NONE},
                      TiffCase{"planarGreyAlpha8", 75, 53, 2, 8, 16, kLzw, "", 0, true, 0, PREDICTOR_NONE},
                      TiffCase{"planarGrey16", 75, 53, 1, 16, 16, kNone, "", 0, true},
                      TiffCase{"tiledPlanarRgb8Deflate", 75, 53, 3, 8, 0, kDeflate, "", 0, true, 32},
                      // Deflate asked for: the strips are compressed on every core.
                      TiffCase{"rgb8fast", 413, 437, 3, 8, 11, kNone, "--compression fast", kDeflate},
                      TiffCase{"grey8small", 390, 420, 1, 8, 20, kLzw, "--compression small", kDeflate},
                      TiffCase{"rgba16selection", 402, 433, 4, 16, 13, kDeflate, "--selection 7,99,301,250"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
