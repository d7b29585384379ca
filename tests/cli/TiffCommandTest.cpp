// TIFF through the command in every layout we read whole strips of: the pixels written must be the
// ones the same picture gives through PNG (another codec altogether), read back by plain libtiff,
// with the input's compression kept. Strip heights are chosen against the decoder's bands, the
// encoder's strips and the filter's tile rows, so their seams fall everywhere.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <zlib.h>

#include <cstring>
#include <random>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

using namespace noctiva::host;
using clitest::q;
using clitest::run;
namespace fs = std::filesystem;

namespace {

#ifdef NOCTIVA_MODULE_PATH
// With NOCTIVA_MODULE_PATH defined every run loads that module; otherwise FAKE_MODULE_PATH is
// passed to --module.
const char* const kModule = NOCTIVA_MODULE_PATH;
#else
const char* const kModule = FAKE_MODULE_PATH;
#endif

// One parameter set: picture size, channels in the file (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA),
// bits per sample, layout, input compression, extra options and the compression expected in
// out.tif.
struct Case {
    const char* name;
    int width, height, fileChannels, depth;
    uint32_t stripRows;  // 0: tiles of 64 x 48
    uint16_t compression;
    const char* extra;                // more options
    uint16_t expectedCompression;     // of the output
};

// The file samples of `loaded` (grey files come back as RGB(A)), `channels` per pixel.
std::vector<std::uint16_t> fileSamples(const LoadedImage& loaded, int channels) {
    // Grey images are held as colour channels plus alpha, so file channel 0 reads host channel 0
    // and file channel 1, the alpha, reads host channel 3; colour files map channel for channel.
    const Image& image = loaded.image;
    std::vector<std::uint16_t> out;
    out.reserve(std::size_t(image.width) * image.height * channels);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < channels; ++c) {
                const int hc = loaded.grey ? (c == 0 ? 0 : 3) : c;
                const std::size_t i = image.index(x, y) + std::size_t(hc);
                // 16-bit samples come from original16 and 8-bit ones from samples8, both at the
                // same index.
                out.push_back(image.depth == 16 ? loaded.original16[i] : image.samples8[i]);
            }
    return out;
}

// Writes the samples, already in file-channel order, as a contiguous TIFF through libtiff, in
// strips of stripRows rows or in 64 x 48 tiles.
void writeTiff(const fs::path& path, const Case& c, const std::vector<std::uint16_t>& samples) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(c.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(c.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(c.fileChannels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(c.depth));
    // Three or four channels are RGB; one or two are min-is-black grey.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(c.fileChannels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    // The horizontal predictor is set only for deflate and LZW, the two codecs here that take it.
    if (c.compression == COMPRESSION_ADOBE_DEFLATE || c.compression == COMPRESSION_LZW)
        TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
    // The second or fourth channel is declared as one extra sample of unassociated alpha.
    if (c.fileChannels == 2 || c.fileChannels == 4) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
    // rowSamples counts samples per row, e.g. 413 x 3 = 1239; sampleBytes is 1 or 2.
    const std::size_t rowSamples = std::size_t(c.width) * c.fileChannels, sampleBytes = std::size_t(c.depth / 8);
    // Copies one sample in the machine's byte order, the order libtiff's write calls take.
    auto put = [&](std::uint8_t* to, std::size_t at) {
        if (c.depth == 16) {
            const std::uint16_t v = samples[at];
            std::memcpy(to, &v, 2);
        } else {
            *to = std::uint8_t(samples[at]);
        }
    };
    // stripRows 0 selects tiles; the tile size need not divide the image, so edge tiles reach past
    // it.
    if (c.stripRows == 0) {
        constexpr int tw = 64, th = 48;
        TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(tw));
        TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(th));
        std::vector<std::uint8_t> tile(std::size_t(tw) * th * c.fileChannels * sampleBytes);
        for (int ty = 0; ty < c.height; ty += th)
            for (int tx = 0; tx < c.width; tx += tw) {
                // Zeroing each tile first makes the part of an edge tile past the image's right or
                // bottom edge 0.
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = ty; y < std::min(ty + th, c.height); ++y)
                    for (int x = tx; x < std::min(tx + tw, c.width); ++x)
                        for (int s = 0; s < c.fileChannels; ++s)
                            put(&tile[((std::size_t(y - ty) * tw + (x - tx)) * c.fileChannels + s) * sampleBytes],
                                std::size_t(y) * rowSamples + std::size_t(x) * c.fileChannels + s);
                // TIFFWriteTile returns -1 on failure.
                ASSERT_GE(TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0), 0);
            }
    } else {
        // Rows go in strictly from top to bottom; libtiff groups them into strips of ROWSPERSTRIP
        // rows.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.stripRows);
        std::vector<std::uint8_t> row(rowSamples * sampleBytes);
        for (int y = 0; y < c.height; ++y) {
            for (std::size_t s = 0; s < rowSamples; ++s) put(&row[s * sampleBytes], std::size_t(y) * rowSamples + s);
            ASSERT_GE(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 0);
        }
    }
    TIFFClose(t);
}

// Every sample of a TIFF through libtiff alone, and its compression.
std::vector<std::uint16_t> readTiff(const fs::path& path, uint16_t& compression, int& channels) {
    // Decodes with plain libtiff scanline by scanline; any read error gives an empty result, which
    // the caller treats as an unreadable file.
    std::vector<std::uint16_t> out;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return out;
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, spp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    // The compression and channel count go back through the reference parameters.
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    channels = spp;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
            out.clear();
            break;
        }
        for (std::size_t s = 0; s < std::size_t(w) * spp; ++s) {
            // 8-bit files take one byte per sample; 16-bit ones overwrite it with the two bytes at
            // 2s, in native order.
            std::uint16_t v = row[s];
            if (bits == 16) std::memcpy(&v, &row[2 * s], 2);
            out.push_back(v);
        }
    }
    TIFFClose(t);
    return out;
}

class TiffCommand : public ::testing::TestWithParam<Case> {};

// The same picture goes through the command twice, once as PNG and once in this TIFF layout, and
// the two outputs must hold identical samples.
TEST_P(TiffCommand, PixelsAsThroughPngAndCompressionKept) {
    const Case c = GetParam();
    const fs::path folder = hosttest::scratchFolder(c.name);
    // The picture as a PNG first: what the PNG route makes of it is the reference.
    const bool grey = c.fileChannels <= 2;
    const int hostChannels = grey ? c.fileChannels + 2 : c.fileChannels;
    Image image = hosttest::patternImage(c.width, c.height, hostChannels, c.depth, 5);
    for (int y = 0; y < c.height; ++y)  // smooth enough that the filter has something to keep
        for (int x = 0; x < c.width; ++x)
            for (int ch = 0; ch < hostChannels; ++ch) {
                // Ramp ceiling: 255 for 8 bits, 32768 for 16, so 16-bit values stay in the lower
                // half of their range.
                const unsigned range = c.depth == 16 ? 32768u : 255u;
                // A diagonal ramp; e.g. 8 bits, x = 10, y = 20, channel 1: (50 + 60 + 40) % 200 =
                // 150, scaled by 255/255 to 150. Colour channels of a grey picture all use channel
                // 0's offset.
                const unsigned v = (unsigned(x * 5 + y * 3 + (grey && ch < 3 ? 0 : ch) * 40) % 200) * range / 255;
                // An eighth of the pattern value is added, modulo the range, so the picture is not
                // a pure ramp.
                image.set(x, y, ch, std::uint16_t(grey && ch < 3 ? (v + image.at(x, y, 0) / 8) % range
                                                             : (v + image.at(x, y, ch) / 8) % range));
            }
    LoadedImage source;
    source.grey = grey;
    source.image = image;
    // At 16 bits the file samples are also supplied as original16, which is where fileSamples
    // reads them.
    if (c.depth == 16) source.original16 = fileSamples16(image, {});
    saveImage(folder / "in.png", image, FileFormat::Png, &source);
    // Reading the PNG back and writing the TIFF from those samples gives both inputs the same
    // values.
    const LoadedImage png = loadImage(folder / "in.png");
    ASSERT_EQ(png.grey, grey);
    writeTiff(folder / "in.tif", c, fileSamples(png, c.fileChannels));

    // -q, the module and the case's extra options are shared by both runs, so only the input
    // format differs.
    const std::string options = " -q --module " + q(kModule) + " " + c.extra + " -o ";
    const clitest::Outcome p = run(q(folder / "in.png") + options + q(folder / "out.png"));
    ASSERT_EQ(p.status, 0) << p.err;
    const clitest::Outcome t = run(q(folder / "in.tif") + options + q(folder / "out.tif"));
    ASSERT_EQ(t.status, 0) << t.err;

    uint16_t compression = 0;
    int channels = 0;
    const std::vector<std::uint16_t> got = readTiff(folder / "out.tif", compression, channels);
    // readTiff is empty when any scanline fails, so this catches output that libtiff cannot
    // decode.
    ASSERT_FALSE(got.empty()) << "libtiff cannot read the output";
    EXPECT_EQ(channels, c.fileChannels);
    EXPECT_EQ(compression, c.expectedCompression);
    const std::vector<std::uint16_t> expected = fileSamples(loadImage(folder / "out.png"), c.fileChannels);
    ASSERT_EQ(got.size(), expected.size());
    // Index of the first mismatch; divided by the samples per row it gives the row, e.g. 2500 /
    // 1239 = row 2.
    std::size_t first = 0;
    while (first < got.size() && got[first] == expected[first]) ++first;
    EXPECT_EQ(first, got.size()) << "first differing sample at row " << first / (std::size_t(c.width) * c.fileChannels);
    // An output equal to the input would make the comparison meaningless, so the filter must have
    // changed something.
    EXPECT_NE(got, fileSamples(png, c.fileChannels)) << "the filter did nothing";
    // in.png, in.tif, out.png and out.tif, and nothing else.
    EXPECT_EQ(hosttest::filesIn(folder), 4) << "a temporary file was left behind";
}

// Strip heights: 1, odd ones that meet neither the 32-row bands nor the 200-px tiles, 48 (whole
// strips straight into the bands), one strip for the image; grey and alpha, 8 and 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Files, TiffCommand,
    ::testing::Values(Case{"rgb8none1", 413, 437, 3, 8, 1, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      Case{"rgb8none7", 413, 437, 3, 8, 7, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      Case{"rgb8none48", 300, 421, 3, 8, 48, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      Case{"rgba8onestrip", 211, 405, 4, 8, 405, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      Case{"rgba8lzw5", 333, 410, 4, 8, 5, COMPRESSION_LZW, "", COMPRESSION_LZW},
                      Case{"rgb16deflate3", 257, 409, 3, 16, 3, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      Case{"rgba16deflate33", 301, 430, 4, 16, 33, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      Case{"grey8packbits9", 350, 402, 1, 8, 9, COMPRESSION_PACKBITS, "", COMPRESSION_PACKBITS},
                      Case{"greyalpha16deflate", 222, 444, 2, 16, 17, COMPRESSION_ADOBE_DEFLATE, "", COMPRESSION_ADOBE_DEFLATE},
                      Case{"grey16none", 401, 399, 1, 16, 64, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      Case{"tiles8lzw", 301, 403, 3, 8, 0, COMPRESSION_LZW, "", COMPRESSION_LZW},
                      Case{"tiles16none", 260, 250, 4, 16, 0, COMPRESSION_NONE, "", COMPRESSION_NONE},
                      // Deflate asked for: the strips are compressed on every core.
                      Case{"rgb8fast", 413, 437, 3, 8, 11, COMPRESSION_NONE, "--compression fast", COMPRESSION_ADOBE_DEFLATE},
                      Case{"grey8small", 390, 420, 1, 8, 20, COMPRESSION_LZW, "--compression small", COMPRESSION_ADOBE_DEFLATE},
                      Case{"rgba16selection", 402, 433, 4, 16, 13, COMPRESSION_ADOBE_DEFLATE, "--selection 7,99,301,250",
                           COMPRESSION_ADOBE_DEFLATE}),
    [](const auto& info) { return std::string(info.param.name); });

// How the fourth strip is made: Good intact, Garbage with random bytes after the zlib header,
// Short and Long with too few or too many decompressed bytes, Trailing with bytes after the end of
// the stream.
enum class Strip { Good, Garbage, Short, Long, Trailing };

// libtiff alone reads every strip without complaint.
bool libtiffReadsAll(const fs::path& path) {
    // The handlers are lambdas without captures, turned into plain function pointers, so they can
    // reach only a static flag; it is reset on each call.
    static bool complained;
    complained = false;
    const TIFFErrorHandler oldError = TIFFSetErrorHandler([](const char*, const char*, va_list) { complained = true; });
    const TIFFErrorHandler oldWarning = TIFFSetWarningHandler([](const char*, const char*, va_list) { complained = true; });
    bool ok = false;
    if (TIFF* t = TIFFOpen(path.c_str(), "r")) {
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TIFFStripSize(t)));
        ok = true;
        for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s)
            ok = ok && TIFFReadEncodedStrip(t, s, buffer.data(), tmsize_t(buffer.size())) >= 0;
        TIFFClose(t);
    }
    // The previous handlers are put back so later libtiff use reports as before.
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    // A read that succeeds but warns still counts as a refusal.
    return ok && !complained;
}

class DeflateStrips : public ::testing::TestWithParam<Strip> {};

// One strip of a deflate file made as some writer might: the command must take exactly the files
// libtiff takes, and leave nothing behind when it refuses one.
TEST_P(DeflateStrips, TakenExactlyWhenLibtiffTakesThem) {
    const Strip kind = GetParam();
    // Each kind gets its own scratch folder, named by the enum's number.
    const fs::path folder = hosttest::scratchFolder(std::to_string(int(kind)));
    const fs::path in = folder / "in.tif", out = folder / "out.tif";
    // 170 rows in strips of 16 make 11 strips, ten full and one of 10 rows; kBad = 3 is the
    // fourth.
    constexpr int kWidth = 230, kHeight = 170, kRows = 16, kBad = 3;
    TIFF* t = TIFFOpen(in.c_str(), "w");
    ASSERT_TRUE(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(kWidth));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(kHeight));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(kRows));
    std::mt19937 random(3);
    for (uint32_t s = 0; s * kRows < kHeight; ++s) {
        const int rows = std::min(kRows, kHeight - int(s) * kRows);
        // One row more than the strip, so Long can compress bytes past the strip's end from the
        // same buffer.
        std::vector<std::uint8_t> pixels(std::size_t(kWidth) * 3 * (rows + 1));
        // The s * 9 term makes each strip's bytes different.
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = std::uint8_t(i / 5 + s * 9);
        // A full strip holds 230 x 3 x 16 = 11040 bytes; Short removes a row plus 7 (697) to leave
        // 10343, Long adds a row (690) to give 11730.
        std::size_t bytes = std::size_t(kWidth) * 3 * rows;
        if (s == kBad && kind == Strip::Short) bytes -= std::size_t(kWidth) * 3 + 7;
        if (s == kBad && kind == Strip::Long) bytes += std::size_t(kWidth) * 3;
        // compressBound is zlib's worst case for this input, the room compress2 may need.
        std::vector<std::uint8_t> packed(compressBound(uLong(bytes)) + 16);
        uLongf size = uLongf(packed.size());
        ASSERT_EQ(compress2(packed.data(), &size, pixels.data(), uLong(bytes), 6), Z_OK);
        packed.resize(size);
        if (s == kBad && kind == Strip::Garbage)
            for (std::size_t i = 2; i < packed.size(); ++i) packed[i] = std::uint8_t(random());
        // Forty bytes follow the end of an otherwise valid stream.
        if (s == kBad && kind == Strip::Trailing) packed.insert(packed.end(), 40, 0xA5);
        // The raw call stores the bytes as given, so the damage reaches the file unchanged.
        ASSERT_EQ(TIFFWriteRawStrip(t, s, packed.data(), tmsize_t(packed.size())), tmsize_t(packed.size()));
    }
    TIFFClose(t);

    // Good must be taken and Garbage and Short refused by libtiff; for Long and Trailing, whatever
    // libtiff decides is what the command must match.
    const bool libtiffTakesIt = libtiffReadsAll(in);
    if (kind == Strip::Good) {
        ASSERT_TRUE(libtiffTakesIt);
    } else if (kind == Strip::Garbage || kind == Strip::Short) {
        ASSERT_FALSE(libtiffTakesIt);
    }
    const clitest::Outcome o = run(q(in) + " -q --module " + q(kModule) + " -o " + q(out));
    // Exit status 0 exactly when libtiff reads the file without complaint.
    EXPECT_EQ(o.status == 0, libtiffTakesIt) << o.err;
    if (libtiffTakesIt) {
        uint16_t compression = 0;
        int channels = 0;
        EXPECT_FALSE(readTiff(out, compression, channels).empty());
    } else {
        EXPECT_NE(o.err.find("broken TIFF file"), std::string::npos) << o.err;
        // Only in.tif may remain after a refusal.
        EXPECT_EQ(hosttest::filesIn(folder), 1) << "an output was left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DeflateStrips,
                         ::testing::Values(Strip::Good, Strip::Garbage, Strip::Short, Strip::Long, Strip::Trailing));

}  // namespace
