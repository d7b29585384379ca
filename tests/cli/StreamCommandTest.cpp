// The command streaming a file against the same command on the whole image (NOCTIVA_WHOLE_IMAGE=1):
// byte-identical outputs over formats, depths, alpha, grey, tiled TIFF, selections and sizes that
// are no multiple of the tile. TIFF through the command in every layout we read whole strips of: the
// pixels written must be the ones the same picture gives through PNG (another codec altogether),
// read back by plain libtiff, with the input's compression kept. Strip heights are chosen against
// the decoder's bands, the encoder's strips and the filter's tile rows, so their seams fall everywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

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
    uint32_t stripRows;  // 0: tiles of 64 x 48
    uint16_t compression;
    const char* extra;                // more options
    uint16_t expectedCompression;     // of the output
};

// `samples` (file values, `c.fileChannels` a pixel) as a TIFF of `c`'s layout.
void writeTiff(const fs::path& path, const TiffCase& c, const std::vector<std::uint16_t>& samples) {
    Image file(c.width, c.height, c.fileChannels, c.depth);
    for (std::size_t i = 0; i < samples.size(); ++i) file.setSample(i, samples[i]);
    const bool predicted = c.compression == COMPRESSION_ADOBE_DEFLATE || c.compression == COMPRESSION_LZW;
    testsupport::writeTiff(path, file,
                           {c.fileChannels >= 3 ? uint16_t(PHOTOMETRIC_RGB) : uint16_t(PHOTOMETRIC_MINISBLACK),
                            c.compression, c.stripRows, c.stripRows ? 0u : 64u, c.stripRows ? 0u : 48u, false,
                            predicted ? uint16_t(PREDICTOR_HORIZONTAL) : uint16_t(PREDICTOR_NONE)});
}

// Every sample of a TIFF through libtiff alone, and its compression.
std::vector<std::uint16_t> readTiff(const fs::path& path, uint16_t& compression, int& channels) {
    std::vector<std::uint16_t> out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return out;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    channels = spp;
    const std::size_t pixelBytes = std::size_t(spp) * (bits / 8);
    std::vector<std::uint8_t> row(std::size_t(w) * pixelBytes), tile;
    uint32_t tw = 0, th = 0;
    if (TIFFIsTiled(t)) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        tile.resize(static_cast<std::size_t>(TIFFTileSize(t)));
    }
    for (uint32_t y = 0; y < h; ++y) {
        bool ok = true;
        for (uint32_t x = 0; tw && x < w && ok; x += tw) {  // a row of tiles, each read again per row
            ok = TIFFReadTile(t, tile.data(), x, y, 0, 0) >= 0;
            std::memcpy(&row[x * pixelBytes], &tile[std::size_t(y % th) * tw * pixelBytes],
                        std::min(tw, w - x) * pixelBytes);
        }
        if (!ok || (!tw && TIFFReadScanline(t, row.data(), y, 0) < 0)) {
            out.clear();
            break;
        }
        for (std::size_t s = 0; s < std::size_t(w) * spp; ++s) {
            std::uint16_t v = row[s];
            if (bits == 16) std::memcpy(&v, &row[2 * s], 2);
            out.push_back(v);
        }
    }
    TIFFClose(t);
    return out;
}

class TiffCommand : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffCommand, PixelsAsThroughPngAndCompressionKept) {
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

    uint16_t compression = 0;
    int channels = 0;
    const std::vector<std::uint16_t> got = readTiff(folder / "out.tif", compression, channels);
    ASSERT_FALSE(got.empty()) << "libtiff cannot read the output";
    EXPECT_EQ(channels, c.fileChannels);
    EXPECT_EQ(compression, c.expectedCompression);
    const std::vector<std::uint16_t> expected = fileSamples(loadImage(folder / "out.png"), c.fileChannels);
    ASSERT_EQ(got.size(), expected.size());
    std::size_t first = 0;
    while (first < got.size() && got[first] == expected[first]) ++first;
    EXPECT_EQ(first, got.size()) << "first differing sample at row " << first / (std::size_t(c.width) * c.fileChannels);
    EXPECT_NE(got, fileSamples(png, c.fileChannels)) << "the filter did nothing";
    EXPECT_EQ(hosttest::filesIn(folder), 4) << "a temporary file was left behind";
}

// Strip heights: 1, odd ones that meet neither the 32-row bands nor the 200-px tiles, 48 (whole
// strips straight into the bands), one strip for the image; grey and alpha, 8 and 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffCommand,
    ::testing::Values(TiffCase{"rgb8none1", 413, 437, 3, 8, 1, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      // Rows wider than our own 256 KiB strips; one strip taller than the image.
                      TiffCase{"rgb16wide", 30000, 3, 3, 16, 2, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      TiffCase{"grey8tallstrip", 13, 5, 1, 8, 1000, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      TiffCase{"rgb8none7", 413, 437, 3, 8, 7, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      TiffCase{"rgb8none48", 300, 421, 3, 8, 48, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      TiffCase{"rgba8onestrip", 211, 405, 4, 8, 405, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      TiffCase{"rgba8lzw5", 333, 410, 4, 8, 5, COMPRESSION_LZW, "", COMPRESSION_LZW},
                      TiffCase{"rgb16deflate3", 257, 409, 3, 16, 3, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      TiffCase{"rgba16deflate33", 301, 430, 4, 16, 33, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      // One strip, one tile: inflated without the strip workers.
                      TiffCase{"rgb16deflateonestrip", 211, 205, 3, 16, 205, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      TiffCase{"tiles16deflate", 60, 45, 3, 16, 0, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      TiffCase{"grey8packbits9", 350, 402, 1, 8, 9, COMPRESSION_PACKBITS, "", COMPRESSION_PACKBITS},
                      TiffCase{"greyalpha16deflate", 222, 444, 2, 16, 17, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      TiffCase{"grey16none", 401, 399, 1, 16, 64, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      TiffCase{"tiles8lzw", 301, 403, 3, 8, 0, COMPRESSION_LZW, "", COMPRESSION_LZW},
                      TiffCase{"tiles16none", 260, 250, 4, 16, 0, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      // Deflate asked for: the strips are compressed on every core.
                      TiffCase{"rgb8fast", 413, 437, 3, 8, 11, COMPRESSION_NONE, "--compression fast", COMPRESSION_ADOBE_DEFLATE},
                      TiffCase{"grey8small", 390, 420, 1, 8, 20, COMPRESSION_LZW, "--compression small", COMPRESSION_ADOBE_DEFLATE},
                      TiffCase{"rgba16selection", 402, 433, 4, 16, 13, COMPRESSION_ADOBE_DEFLATE, "--selection 7,99,301,250",
                           COMPRESSION_ADOBE_DEFLATE}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Strip { Good, Garbage, Short, Long, Trailing };

class DeflateStrips : public ::testing::TestWithParam<Strip> {};

// One strip of a deflate file made as some writer might: the command takes a strip whose stream
// decodes to its rows and ends (padding after the end is no harm), and refuses any other, even
// where libtiff, which stops once it has the rows, would take it (Long); it leaves nothing behind.
TEST_P(DeflateStrips, TakenOnlyWhenTheStreamIsWholeAndEndsWithTheRows) {
    const Strip kind = GetParam();
    const fs::path folder = hosttest::scratchFolder(std::to_string(int(kind)));
    const fs::path in = folder / "in.tif", out = folder / "out.tif";
    constexpr int kWidth = 230, kHeight = 170, kRows = 16, kBad = 3;
    TIFF* t = testsupport::openTiff(in, Image(kWidth, kHeight, 3, 8), {PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, kRows});
    ASSERT_TRUE(t);
    std::mt19937 random(3);
    for (uint32_t s = 0; s * kRows < kHeight; ++s) {
        const int rows = std::min(kRows, kHeight - int(s) * kRows);
        std::vector<std::uint8_t> pixels(std::size_t(kWidth) * 3 * (rows + 1));
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i / 5 + s * 9);
        std::size_t bytes = std::size_t(kWidth) * 3 * rows;
        if (s == kBad && kind == Strip::Short) bytes -= std::size_t(kWidth) * 3 + 7;
        if (s == kBad && kind == Strip::Long) bytes += std::size_t(kWidth) * 3;
        std::vector<std::uint8_t> packed(compressBound(uLong(bytes)) + 16);
        uLongf size = uLongf(packed.size());
        ASSERT_EQ(compress2(packed.data(), &size, pixels.data(), uLong(bytes), 6), Z_OK);
        packed.resize(size);
        if (s == kBad && kind == Strip::Garbage)
            for (std::size_t i = 2; i < packed.size(); ++i) packed[i] = std::uint8_t(random());
        if (s == kBad && kind == Strip::Trailing) packed.insert(packed.end(), 40, 0xA5);
        ASSERT_EQ(TIFFWriteRawStrip(t, s, packed.data(), tmsize_t(packed.size())), tmsize_t(packed.size()));
    }
    TIFFClose(t);

    const bool taken = kind == Strip::Good || kind == Strip::Trailing;
    const clitest::Outcome o = run(q(in) + " -q" + clitest::moduleArgument() + " -o " + q(out));
    EXPECT_EQ(o.status == 0, taken) << o.err;
    if (taken) {
        uint16_t compression = 0;
        int channels = 0;
        EXPECT_FALSE(readTiff(out, compression, channels).empty());
    } else {
        EXPECT_NE(o.err.find("broken TIFF file: strip " + std::to_string(kBad)), std::string::npos) << o.err;
        EXPECT_EQ(hosttest::filesIn(folder), 1) << "an output was left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DeflateStrips,
                         ::testing::Values(Strip::Good, Strip::Garbage, Strip::Short, Strip::Long, Strip::Trailing));

// A pipe cannot go back to its start once the format was told from its first bytes: a FIFO and
// bash's <(...) are staged whole, as standard input is, and give what the file itself gives.
TEST(PipedInput, FifoAndProcessSubstitutionGiveWhatTheFileGives) {
    const fs::path folder = hosttest::scratchFolder("pipe");
    saveImage(folder / "in.png", picture(300, 200, 3, 8, false), FileFormat::Png);
    saveImage(folder / "in.tif", picture(300, 200, 4, 16, false), FileFormat::Tiff);
    saveImage(folder / "in.jpg", picture(300, 200, 3, 8, false), FileFormat::Jpeg);
    const std::string fake = clitest::fakeModule() + " -q";
    const fs::path fifo = folder / "fifo";
    for (const char* name : {"in.png", "in.tif", "in.jpg"}) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name;
        const fs::path out = folder / (std::string("out") + fs::path(name).extension().string());
        runOk(q(file) + " -o " + q(out) + fake);
        const std::string expected = clitest::readFile(out);
        ASSERT_FALSE(expected.empty());

        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::remove(out);
        // A bounded wait: a reader that opens the FIFO twice would wait for a second writer.
        runOk(q(fifo) + " -o " + q(out) + fake, "cat " + q(file) + " >" + q(fifo) + " & timeout 60 ");
        EXPECT_TRUE(clitest::readFile(out) == expected) << "through a FIFO";

        fs::remove(out);
        std::ofstream(folder / "substitution.sh")
            << "exec timeout 60 " << q(NOCTIVA_COMMAND_PATH) << " <(cat " << q(file) << ") -o " << q(out) << fake << "\n";
        EXPECT_EQ(std::system(("bash " + q(folder / "substitution.sh") + " </dev/null").c_str()), 0);
        EXPECT_TRUE(clitest::readFile(out) == expected) << "through <(...)";
    }
}

}  // namespace
