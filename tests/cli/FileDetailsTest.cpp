// What a TIFF or PNG holds beside its pixels, through the command: tags and chunks kept, nothing
// invented; and deflate or LZW data that still decodes but is damaged, refused. The fake module
// inverts RGB.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <ctime>
#include <optional>
#include <random>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "support/TiffWriter.h"

using namespace noctiva::host;
using clitest::filter;
using clitest::filterOk;
namespace fs = std::filesystem;

namespace {

// --- Damaged streams --------------------------------------------------------------------------

using Chunks = std::vector<std::vector<std::uint8_t>>;

// The stored bytes of every strip or tile.
Chunks rawChunks(const fs::path& path) {
    Chunks chunks;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return chunks;
    const bool tiled = TIFFIsTiled(t);
    for (uint32_t i = 0; i < (tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t)); ++i) {
        std::vector<std::uint8_t>& c = chunks.emplace_back(TIFFGetStrileByteCount(t, i));
        if (tiled)
            TIFFReadRawTile(t, i, c.data(), tmsize_t(c.size()));
        else
            TIFFReadRawStrip(t, i, c.data(), tmsize_t(c.size()));
    }
    TIFFClose(t);
    return chunks;
}

// `image` of `layout`'s tags, its strips or tiles as given.
void writeRaw(const fs::path& path, const Image& image, const testsupport::TiffLayout& layout, const Chunks& chunks) {
    TIFF* t = testsupport::openTiff(path, image, layout);
    ASSERT_NE(t, nullptr);
    for (uint32_t i = 0; i < chunks.size(); ++i) {
        auto* data = const_cast<std::uint8_t*>(chunks[i].data());
        const tmsize_t n = tmsize_t(chunks[i].size());
        ASSERT_EQ(layout.tileWidth ? TIFFWriteRawTile(t, i, data, n) : TIFFWriteRawStrip(t, i, data, n), n);
    }
    TIFFClose(t);
}

// A zlib stream of `bytes` at `level` (0: stored blocks, where a byte changed still inflates and
// only the Adler-32 is wrong).
std::vector<std::uint8_t> deflated(const std::uint8_t* data, std::size_t bytes, int level = 0) {
    std::vector<std::uint8_t> c(compressBound(uLong(bytes)));
    uLongf size = uLongf(c.size());
    EXPECT_EQ(compress2(c.data(), &size, data, uLong(bytes), level), Z_OK);
    c.resize(size);
    return c;
}

Chunks storedDeflate(const Image& image, uint32_t rows) {
    Chunks chunks;
    const std::size_t rowBytes = std::size_t(image.width) * image.channels;
    for (uint32_t top = 0; top < uint32_t(image.height); top += rows) {
        const std::size_t bytes = std::min<std::size_t>(rows, image.height - top) * rowBytes;
        chunks.push_back(deflated(image.samples8.data() + top * rowBytes, bytes));
    }
    return chunks;
}

struct Damage {
    const char* name;
    uint16_t compression;
    uint32_t rowsPerStrip, tile;  // tile: square tiles of that side instead of strips
    int bad;                      // the strip or tile damaged
    // How: flip a stored byte (deflate); cut the last byte off (LZW: its end code); put the stream
    // of a strip one row longer in its place; random bytes after the zlib header; a stream that
    // ends a row and 7 bytes short; 40 bytes of padding after the stream's end; a last strip
    // holding a whole strip's rows (as writers that pad it make).
    enum { Flip, Cut, Longer, Garbage, Short, Trailing, Padded } how;
    const char* reason;  // part of the refusal; null: no damage, the file is read
    int side = 0;        // a square picture of that side, else 80 x 64
};

class DamagedStream : public ::testing::TestWithParam<Damage> {};

// The command takes a stream that decodes to its rows and ends, and refuses any other, even where
// libtiff, which stops once it has the rows, would take it (Longer); it leaves nothing behind.
TEST_P(DamagedStream, IsRefusedNamingTheStrip) {
    const Damage d = GetParam();
    const fs::path folder = hosttest::scratchFolder(d.name);
    const Image image = hosttest::patternImage(d.side ? d.side : 80, d.side ? d.side : 64, 3, 8, 4);
    testsupport::TiffLayout layout{PHOTOMETRIC_RGB, d.compression, d.rowsPerStrip, d.tile, d.tile};
    Chunks chunks;
    if (d.compression == COMPRESSION_ADOBE_DEFLATE && !d.tile) {
        chunks = storedDeflate(image, d.rowsPerStrip);
    } else {
        testsupport::writeTiff(folder / "encoded.tif", image, layout);
        chunks = rawChunks(folder / "encoded.tif");
    }
    ASSERT_GT(chunks.size(), std::size_t(d.bad));
    writeRaw(folder / "good.tif", image, layout, chunks);
    std::vector<std::uint8_t>& bad = chunks[std::size_t(d.bad)];
    const std::size_t rowBytes = std::size_t(image.width) * 3;
    const std::uint8_t* strip = image.samples8.data() + std::size_t(d.bad) * d.rowsPerStrip * rowBytes;
    std::mt19937 random(3);
    if (d.how == Damage::Flip) {
        if (d.tile) {
            // libtiff compressed the tile: store it instead.
            const std::vector<std::uint8_t> rows(std::size_t(d.tile) * d.tile * 3, 7);
            bad = deflated(rows.data(), rows.size());
        }
        // Past the zlib header and the first stored block's header: a sample, not a code.
        bad[bad.size() / 2] ^= 0x20;
    } else if (d.how == Damage::Cut) {
        bad.pop_back();
    } else if (d.how == Damage::Longer) {
        // The same rows and one more, encoded whole: a stream that ends past the strip's rows.
        Image longer(image.width, int(d.rowsPerStrip) + 1, 3, 8);
        std::copy_n(image.samples8.begin(), longer.samples8.size(), longer.samples8.begin());
        testsupport::writeTiff(folder / "longer.tif", longer, {PHOTOMETRIC_RGB, d.compression, d.rowsPerStrip + 1});
        bad = rawChunks(folder / "longer.tif").at(0);
    } else if (d.how == Damage::Garbage) {
        for (std::size_t i = 2; i < bad.size(); ++i) bad[i] = std::uint8_t(random());
    } else if (d.how == Damage::Short) {
        bad = deflated(strip, d.rowsPerStrip * rowBytes - rowBytes - 7, 6);
    } else if (d.how == Damage::Trailing) {
        bad.insert(bad.end(), 40, 0xA5);
    } else {
        std::vector<std::uint8_t> rows(d.rowsPerStrip * rowBytes, 0);
        std::copy(strip, image.samples8.data() + image.samples8.size(), rows.begin());
        bad = deflated(rows.data(), rows.size());
    }
    writeRaw(folder / "bad.tif", image, layout, chunks);

    filterOk(folder / "good.tif", folder / "good.png");
    const clitest::Outcome o = filter(folder / "bad.tif", folder / "bad.png");
    if (!d.reason) {
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(loadImage(folder / "bad.tif").image, image);
        return;
    }
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(std::string("broken TIFF file: ") + (d.tile ? "tile " : "strip ") + std::to_string(d.bad)),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(d.reason), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(folder / "bad.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Command, DamagedStream,
    ::testing::Values(
        // Strips inflated on worker threads; a single strip; a tile.
        Damage{"DeflateStrips", COMPRESSION_ADOBE_DEFLATE, 16, 0, 2, Damage::Flip, "checksum"},
        Damage{"DeflateOneStrip", COMPRESSION_ADOBE_DEFLATE, 64, 0, 0, Damage::Flip, "checksum"},
        // Over 16 MB: inflated a row at a time.
        Damage{"DeflateHugeStrip", COMPRESSION_ADOBE_DEFLATE, 2400, 0, 0, Damage::Flip, "checksum", 2400},
        Damage{"LzwHugeStrip", COMPRESSION_LZW, 2400, 0, 0, Damage::Cut, "stops before the end", 2400},
        Damage{"DeflateTile", COMPRESSION_ADOBE_DEFLATE, 0, 32, 3, Damage::Flip, "checksum"},
        Damage{"LzwEndCut", COMPRESSION_LZW, 16, 0, 1, Damage::Cut, "stops before the end"},
        Damage{"LzwLonger", COMPRESSION_LZW, 16, 0, 1, Damage::Longer, "more bytes than its rows"},
        Damage{"DeflateLonger", COMPRESSION_ADOBE_DEFLATE, 16, 0, 1, Damage::Longer, "more bytes than its rows"},
        Damage{"DeflateGarbage", COMPRESSION_ADOBE_DEFLATE, 16, 0, 3, Damage::Garbage, ""},
        Damage{"DeflateShort", COMPRESSION_ADOBE_DEFLATE, 16, 0, 3, Damage::Short, ""},
        Damage{"DeflateTrailing", COMPRESSION_ADOBE_DEFLATE, 16, 0, 3, Damage::Trailing, nullptr},
        Damage{"DeflatePaddedLastStrip", COMPRESSION_ADOBE_DEFLATE, 24, 0, 2, Damage::Padded, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Tags and chunks --------------------------------------------------------------------------

// A TIFF's page tags and colour tags come back; no resolution is invented for a file without one.
TEST(TiffTags, PageAndColourTagsKeptAndNoResolutionInvented) {
    const fs::path folder = hosttest::scratchFolder("tags");
    const float white[2] = {0.3127f, 0.329f};
    const float primaries[6] = {0.64f, 0.33f, 0.3f, 0.6f, 0.15f, 0.06f};
    testsupport::writeTiff(folder / "in.tif", hosttest::patternImage(30, 20, 3, 8), {.tags = [&](TIFF* t) {
                               TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(2), uint16_t(5));
                               TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_PAGE));
                               TIFFSetField(t, TIFFTAG_WHITEPOINT, white);
                               TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, primaries);
                           }});
    filterOk(folder / "in.tif", folder / "out.tif");
    TIFF* t = TIFFOpen((folder / "out.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t page = 0, pages = 0;
    uint32_t subfile = 0;
    float* w = nullptr;
    float* p = nullptr;
    float x = 0;
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_PAGENUMBER, &page, &pages));
    EXPECT_EQ(page, 2);
    EXPECT_EQ(pages, 5);
    EXPECT_TRUE(TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile));
    EXPECT_EQ(subfile, uint32_t(FILETYPE_PAGE));
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_WHITEPOINT, &w));
    EXPECT_FLOAT_EQ(w[0], white[0]);
    EXPECT_FLOAT_EQ(w[1], white[1]);
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_PRIMARYCHROMATICITIES, &p));
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(p[i], primaries[i]) << i;
    EXPECT_FALSE(TIFFGetField(t, TIFFTAG_XRESOLUTION, &x)) << "no resolution in, none out";
    TIFFClose(t);
}

struct PngCase {
    const char* name;
    int colourType, depth;
    png_color_16 background;        // as stored
    std::array<int, 3> expected;    // in the output, at its depth (grey: the first)
    bool time;                      // a tIME chunk in the input
};

// `colourType` at `depth`: a picture with the background colour, a palette of three entries,
// and maybe a time of last change (2001), no pHYs.
void writePng(const fs::path& path, const PngCase& c) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    constexpr int kSide = 12;
    png_set_IHDR(png, info, kSide, kSide, c.depth, c.colourType, 0, 0, 0);
    png_color palette[3] = {{1, 2, 3}, {40, 50, 60}, {200, 100, 0}};
    if (c.colourType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 3);
    png_color_16 background = c.background;
    png_set_bKGD(png, info, &background);
    png_time then{2001, 2, 3, 4, 5, 6};
    if (c.time) png_set_tIME(png, info, &then);
    png_write_info(png, info);
    std::vector<png_byte> row(std::size_t(kSide) * 8, 0);
    for (int y = 0; y < kSide; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

class PngChunks : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngChunks, BackgroundAndTimeKeptNoResolutionInvented) {
    const PngCase c = GetParam();
    const fs::path folder = hosttest::scratchFolder(c.name);
    writePng(folder / "in.png", c);
    const std::time_t before = std::time(nullptr);
    filterOk(folder / "in.png", folder / "out.png");
    std::FILE* f = std::fopen((folder / "out.png").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_color_16p background = nullptr;
    ASSERT_TRUE(png_get_bKGD(png, info, &background));
    if (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) {
        EXPECT_EQ(background->red, c.expected[0]);
        EXPECT_EQ(background->green, c.expected[1]);
        EXPECT_EQ(background->blue, c.expected[2]);
    } else {
        EXPECT_EQ(background->gray, c.expected[0]);
    }
    png_timep time = nullptr;
    EXPECT_EQ(png_get_tIME(png, info, &time) != 0, c.time);
    if (c.time && time) {
        std::tm now{};
        gmtime_r(&before, &now);
        EXPECT_EQ(time->year, now.tm_year + 1900) << "the time of writing, not the input's";
    }
    EXPECT_FALSE(png_get_valid(png, info, PNG_INFO_pHYs)) << "no resolution in, none out";
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    // And none into a TIFF either.
    filterOk(folder / "in.png", folder / "out.tif");
    EXPECT_FALSE(loadImage(folder / "out.tif").metadata.resolution);
}

INSTANTIATE_TEST_SUITE_P(
    Command, PngChunks,
    ::testing::Values(PngCase{"Rgb8", PNG_COLOR_TYPE_RGB, 8, {0, 10, 20, 30, 0}, {10, 20, 30}, true},
                      PngCase{"Rgb16", PNG_COLOR_TYPE_RGB, 16, {0, 1000, 2000, 65535, 0}, {1000, 2000, 65535}, false},
                      // Grey of 4 bits is widened to 8: so is its background (5 of 15 is 85 of 255).
                      PngCase{"Grey4", PNG_COLOR_TYPE_GRAY, 4, {0, 0, 0, 0, 5}, {85, 85, 85}, true},
                      PngCase{"Palette", PNG_COLOR_TYPE_PALETTE, 8, {1, 0, 0, 0, 0}, {40, 50, 60}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
