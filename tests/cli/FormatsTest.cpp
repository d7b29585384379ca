// The command on JPEG, grey, palette and multi-page files, the metadata it carries from input to
// output, the hostile files it refuses before allocating, and PNG output large enough to be
// compressed in bands on several threads. The fake module inverts RGB and carries alpha, so every
// pixel's expected value is known.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <fstream>
#include <set>
#include <regex>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Session.h"
#include "support/JpegWriter.h"
#include "support/TiffWriter.h"

using namespace noctiva::host;
using clitest::filter;
using clitest::filterOk;
using clitest::q;
using clitest::run;
using testsupport::inspectJpeg;
using testsupport::JpegLayout;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// True when the build has AddressSanitizer, seen through GCC's macro or Clang's __has_feature; the
// tests that cap address space drop the cap or skip when it is set.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A palette PNG of `bits`-bit indices, its rows given packed.
void writePalettePng(const fs::path& path, int w, int h, int bits, std::vector<png_color> palette,
                     std::vector<png_byte> trns, const std::vector<std::vector<png_byte>>& rows) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    // Level 9 keeps a flat picture's file small, so the flat test below can show an expansion
    // ratio over 1100.
    png_set_compression_level(png, 9);
    // The three zeros choose no interlacing and the default compression and filter methods.
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), bits, PNG_COLOR_TYPE_PALETTE, 0, 0, 0);
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
    // tRNS gives alpha only to the first trns.size() palette entries and the rest stay opaque, so
    // a single entry of 128 makes index 0 half transparent.
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), int(trns.size()), nullptr);
    png_write_info(png, info);
    // Rows are reused in a cycle: row y takes rows[y % rows.size()], so one packed row can fill a
    // tall picture, as the flat 4000 x 3000 test does with a single row of 500 zero bytes (4000
    // one-bit pixels).
    for (int y = 0; y < h; ++y) png_write_row(png, rows[std::size_t(y) % rows.size()].data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// A real profile (sRGB by lcms2): libpng checks what it writes and reads.
std::vector<std::uint8_t> iccProfile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    // The first call, given no buffer, only reports the profile's size in `size`; the second call
    // fills the buffer of that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

std::vector<std::uint8_t> exifBlock() {
    // Three tags, encoded little-endian as a raw EXIF block; the orientation 6 is what later tests
    // expect back from exifValue and shownOrientation.
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "NoctivaCam";
    exif["Exif.Image.Orientation"] = std::uint16_t(6);
    exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return blob;
}

std::string exifValue(const std::vector<std::uint8_t>& block, const char* key) {
    // An empty block or a missing key both give "", so a test can compare dropped EXIF to "" with
    // no special case.
    if (block.empty()) return "";
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, block.data(), std::uint32_t(block.size()));
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? "" : it->toString();
}

// Raw IPTC bytes, compared byte for byte after each trip to learn whether the block survived
// unchanged.
const std::vector<std::uint8_t> kIptc = {0x1C, 0x02, 0x78, 0x00, 0x05, 'H', 'e', 'l', 'l', 'o', 0x1C, 0x02, 0x50, 0x00, 0x01, 'N'};

// A pattern picture with every kind of metadata filled in, so each test can check which kinds
// survive a run.
LoadedImage richSource(int w, int h) {
    LoadedImage l;
    l.image = hosttest::patternImage(w, h, 3, 8, 3);
    Metadata& m = l.metadata;
    m.icc = iccProfile();
    m.exif = exifBlock();
    m.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>";
    m.iptc = kIptc;
    // 300 per inch; dpi() reads it back from any format, whichever unit the file stores.
    m.resolution = Metadata::Resolution{300, 300, Metadata::Unit::Inch};
    // Each key is read back through text(); a JPEG keeps only the Comment text, which is why
    // MetadataChosen checks that key for JPEG.
    m.texts = {{"Description", "a noisy night"}, {"Author", "A. Person"}, {"Copyright", "(c) 2026"}, {"Comment", "hi"}};
    m.pngGamma = 45455;
    return l;
}

// Gives the first value stored under `key`, or "" when there is none, so a missing text and an
// empty one look the same to the tests.
std::string text(const Metadata& m, const std::string& key) {
    for (const auto& [k, v] : m.texts)
        if (k == key) return v;
    return "";
}

double dpi(const Metadata& m) {
    // No resolution at all counts as 0, which fails every 300 dpi check.
    if (!m.resolution) return 0;
    // Only x is read. A value per centimetre is turned into one per inch: 118.11 per centimetre
    // gives 300.0.
    return m.resolution->unit == Metadata::Unit::Centimetre ? m.resolution->x * 2.54 : m.resolution->x;
}

// --- JPEG output: the input's quality, progression and subsampling kept unless --quality,
// --progressive or --subsampling ask otherwise; a file of ruinous scans refused in a batch that goes on.

// The luminance table libjpeg writes at `quality`.
std::array<unsigned, 64> tableAt(const fs::path& folder, int quality) {
    // Writes an 8 x 8 reference JPEG at `quality` with the same writer and returns its luminance
    // table, so a quality is recognised by its table rather than by any stored number. Each call
    // overwrites reference.jpg.
    JpegLayout layout;
    layout.quality = quality;
    testsupport::writeJpeg(folder / "reference.jpg", hosttest::patternImage(8, 8, 3, 8), layout);
    return inspectJpeg(folder / "reference.jpg").lumaTable;
}

TEST(JpegCommand, OutputKeepsTheInputsQualityUnlessQualityIsGiven) {
    const fs::path folder = hosttest::scratchFolder("quality");
    // Each round checks that the output keeps the input's quality and that --quality 60 overrides
    // it.
    for (const int quality : {10, 50, 70, 90, 95, 100}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        JpegLayout layout;
        layout.quality = quality;
        testsupport::writeJpeg(folder / "in.jpg", hosttest::patternImage(40, 30, 3, 8), layout);
        filterOk(folder / "in.jpg", folder / "out.jpg");
        EXPECT_EQ(inspectJpeg(folder / "out.jpg").lumaTable, tableAt(folder, quality));
        filterOk(folder / "in.jpg", folder / "asked.jpg", " --quality 60");
        EXPECT_EQ(inspectJpeg(folder / "asked.jpg").lumaTable, tableAt(folder, 60));
    }
    // A PNG input is written at 92, as before.
    saveImage(folder / "in.png", hosttest::patternImage(40, 30, 3, 8), FileFormat::Png);
    filterOk(folder / "in.png", folder / "png.jpg");
    // A PNG input has no quality to keep, so the command's default applies.
    EXPECT_EQ(inspectJpeg(folder / "png.jpg").lumaTable, tableAt(folder, kDefaultJpegQuality));
}

TEST(JpegCommand, ProgressionAndSubsamplingAreTheInputsUnlessAsked) {
    const fs::path folder = hosttest::scratchFolder("layout");
    JpegLayout progressive420;
    progressive420.progressive = true;
    // Two by two luminance sampling against one by one chroma is 4:2:0.
    progressive420.lumaSampling = {2, 2};
    testsupport::writeJpeg(folder / "p420.jpg", hosttest::patternImage(40, 30, 3, 8), progressive420);
    saveImage(folder / "in.png", hosttest::patternImage(40, 30, 3, 8), FileFormat::Png);
    struct Case {
        const char* input;
        const char* options;
        bool progressive;
        std::array<int, 2> luma;
    };
    // A JPEG input keeps its progression and sampling, and a PNG input gets baseline 4:4:4. Each
    // option changes only its own property: p420.jpg with --subsampling 444 stays progressive but
    // becomes one by one.
    const Case cases[] = {
        {"p420.jpg", "", true, {2, 2}},
        {"in.png", "", false, {1, 1}},
        {"in.png", " --progressive", true, {1, 1}},
        {"in.png", " --subsampling 444", false, {1, 1}},
        {"in.png", " --subsampling 422", false, {2, 1}},
        {"in.png", " --subsampling 420 --progressive", true, {2, 2}},
        {"p420.jpg", " --subsampling 444", true, {1, 1}},
        {"p420.jpg", " --subsampling 422", true, {2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + c.options);
        filterOk(folder / c.input, folder / "out.jpg", c.options);
        const testsupport::JpegFacts facts = inspectJpeg(folder / "out.jpg");
        // A progressive output must also have several scans, so both facts are checked against the
        // same flag.
        EXPECT_EQ(facts.multipleScans, c.progressive);
        EXPECT_EQ(facts.progressive, c.progressive);
        // Chroma is always one by one, so the ratio is read from the luminance factors alone:
        // 4:2:2 is {2, 1}.
        EXPECT_EQ(facts.sampling[0], c.luma);
        EXPECT_EQ(facts.sampling[1], (std::array<int, 2>{1, 1}));
    }
    // A grey picture has no colour to subsample.
    testsupport::writeJpeg(folder / "grey.jpg", hosttest::patternImage(40, 30, 1, 8));
    // On a grey input --subsampling 422 is accepted, not refused, and the output keeps its single
    // component.
    filterOk(folder / "grey.jpg", folder / "grey-out.jpg", " --subsampling 422");
    EXPECT_EQ(inspectJpeg(folder / "grey-out.jpg").components, 1);
    // 411 is not an accepted value: status 1, a message naming the option, and no output file.
    const clitest::Outcome wrong = clitest::filter(folder / "in.png", folder / "bad.jpg", " --subsampling 411");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("--subsampling"), std::string::npos) << wrong.err;
    EXPECT_FALSE(fs::exists(folder / "bad.jpg"));
}

TEST(JpegCommand, AFileOfRuinousScansIsRefusedAndTheBatchGoesOn) {
    const fs::path folder = hosttest::scratchFolder("bomb");
    testsupport::writeScanBomb(folder / "bomb.jpg", 60);
    testsupport::writeJpeg(folder / "good.jpg", hosttest::patternImage(40, 30, 3, 8));
    fs::create_directories(folder / "out");
    // Both files go in one run on two jobs to a directory (note the trailing slash). The refused
    // file is reported under its name with status 1 for the whole batch, while the good file is
    // still written.
    const clitest::Outcome o = clitest::run(q(folder / "bomb.jpg") + " " + q(folder / "good.jpg") + " -o " +
                                            q(folder / "out") + "/ --jobs 2" + clitest::fakeModule());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(std::string("bomb.jpg: ") + testsupport::kScanBombRefusal + "\n"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(folder / "out" / "bomb.jpg"));
    EXPECT_TRUE(fs::exists(folder / "out" / "good.jpg")) << o.err;
}

// --- Grey, palette, pages ---------------------------------------------------------------------

struct GreyCase {
    // The file name, which also gives the test and folder names.
    const char* name;
    FileFormat format;
    // The channel count a grey input is loaded with, 3 for RGB or 4 for RGBA, and the bit depth, 8
    // or 16.
    int channels, depth;
};

class GreyFiles : public ::testing::TestWithParam<GreyCase> {};

TEST_P(GreyFiles, AreFilteredAsRgbAndWrittenBackGrey) {
    const GreyCase c = GetParam();
    const fs::path folder = hosttest::scratchFolder(c.name);
    const LoadedImage source = clitest::greySource(23, 17, c.channels, c.depth);
    saveImage(folder / c.name, source.image, c.format, &source);
    const LoadedImage in = loadImage(folder / c.name);
    // Without this the saved file might not read back as grey, and the test would not cover grey
    // input.
    ASSERT_TRUE(in.grey);
    const fs::path out = folder / ("out" + fs::path(c.name).extension().string());
    filterOk(folder / c.name, out);
    const LoadedImage result = loadImage(out);
    EXPECT_TRUE(result.grey) << "written back grey";
    ASSERT_EQ(result.image.channels, c.channels);
    for (std::size_t i = 0; i < in.image.sampleCount(); ++i) {
        // With four channels every fourth sample is alpha, which the fake module carries
        // unchanged; every other sample is inverted.
        const bool alpha = c.channels == 4 && i % 4 == 3;
        const int expected = alpha ? in.image.sample(i) : in.image.maxValue() - in.image.sample(i);
        // JPEG is lossy, so its samples may differ by up to 8; the lossless formats must match
        // exactly.
        if (c.format == FileFormat::Jpeg)
            ASSERT_NEAR(result.image.sample(i), expected, 8) << i;
        else
            ASSERT_EQ(result.image.sample(i), expected) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Command, GreyFiles,
                         ::testing::Values(GreyCase{"g8.png", FileFormat::Png, 3, 8},
                                           GreyCase{"ga16.png", FileFormat::Png, 4, 16},
                                           GreyCase{"g16.tif", FileFormat::Tiff, 3, 16},
                                           GreyCase{"ga8.tif", FileFormat::Tiff, 4, 8},
                                           GreyCase{"g8.jpg", FileFormat::Jpeg, 3, 8}),
                         [](const auto& info) { return clitest::testName(info.param.name); });

TEST(Palette, PngIsExpandedWithItsTransparency) {
    const fs::path folder = hosttest::scratchFolder("palette");
    const fs::path in = folder / "pal.png";
    // 2-bit indices: 0 1 2 3 0 / 3 2 1 0 1
    writePalettePng(in, 5, 2, 2, {{10, 20, 30}, {200, 0, 0}, {0, 255, 0}, {1, 2, 3}}, {128}, {{0x1B, 0x00}, {0xE4, 0x40}});
    ASSERT_EQ(filter(in, folder / "out.png").status, 0);
    const LoadedImage out = loadImage(folder / "out.png");
    // The tRNS chunk makes the expanded picture RGBA, not RGB.
    ASSERT_EQ(out.image.channels, 4);
    const int indices[10] = {0, 1, 2, 3, 0, 3, 2, 1, 0, 1};
    const int colours[4][4] = {{10, 20, 30, 128}, {200, 0, 0, 255}, {0, 255, 0, 255}, {1, 2, 3, 255}};
    for (int p = 0; p < 10; ++p)
        for (int c = 0; c < 4; ++c) {
            const int v = colours[indices[p]][c];
            // Alpha comes straight from the palette's tRNS value, and each colour channel comes
            // out inverted.
            ASSERT_EQ(out.image.samples8[p * 4 + c], c == 3 ? v : 255 - v) << p << "," << c;
        }
}

TEST(MultiPageTiff, EveryPageIsFilteredAndKept) {
    const fs::path folder = hosttest::scratchFolder("pages");
    // Page 1: RGB 8-bit with EXIF and a description; page 2: grey 16-bit of another size.
    LoadedImage source = richSource(12, 7);
    source.format = FileFormat::Tiff;
    // The second page is grey, 16-bit and of a different size, so both the page list and per-page
    // sizes and depths are exercised.
    LoadedImage& second = source.pages.emplace_back(clitest::greySource(5, 9, 3, 16));
    second.format = FileFormat::Tiff;
    second.metadata.texts = {{"Description", "second"}};
    for (auto& s : second.image.samples16) s = std::min<std::uint16_t>(s, 32768);
    // The extra page goes in the last argument, so the file holds two pages.
    saveImage(folder / "two.tif", source.image, FileFormat::Tiff, &source, {}, {second.image});
    const LoadedImage in = loadImage(folder / "two.tif");
    // pages holds the pages after the first, so a two-page file has one entry.
    ASSERT_EQ(in.pages.size(), 1u);

    filterOk(folder / "two.tif", folder / "out.tif");
    const LoadedImage out = loadImage(folder / "out.tif");
    ASSERT_EQ(out.pages.size(), 1u) << "no page is lost";
    // The first pages and the second pages are checked in the same way, each against its own
    // source.
    const std::pair<const LoadedImage*, const LoadedImage*> pairs[] = {{&in, &out}, {&in.pages[0], &out.pages[0]}};
    for (const auto& [was, is] : pairs) {
        ASSERT_EQ(is->image.width, was->image.width);
        ASSERT_EQ(is->image.depth, was->image.depth);
        EXPECT_EQ(is->grey, was->grey);
        for (std::size_t i = 0; i < was->image.sampleCount(); ++i)
            ASSERT_EQ(is->image.sample(i), was->image.maxValue() - was->image.sample(i)) << i;
    }
    EXPECT_EQ(text(out.metadata, "Description"), "a noisy night");
    EXPECT_EQ(text(out.pages[0].metadata, "Description"), "second");
    // The first page's EXIF survives the run beside its texts.
    EXPECT_EQ(exifValue(out.metadata.exif, "Exif.Image.Make"), "NoctivaCam");

    // A format of one picture cannot hold them: refused, nothing written.
    const clitest::Outcome png = filter(folder / "two.tif", folder / "out.png");
    EXPECT_EQ(png.status, 1);
    EXPECT_NE(png.err.find("only TIFF holds the input's 2 pages"), std::string::npos) << png.err;
    EXPECT_FALSE(fs::exists(folder / "out.png"));
}

// --- Metadata ---------------------------------------------------------------------------------

// A phone photo's EXIF: the orientation among what --strip drops (camera, exposure, GPS position,
// a thumbnail).
std::vector<std::uint8_t> phoneExif(const fs::path& folder) {
    Exiv2::ExifData exif;
    // Starts from exifBlock's three tags, so the camera make and orientation 6 are present
    // alongside the GPS position and thumbnail added below.
    Exiv2::ExifParser::decode(exif, exifBlock().data(), std::uint32_t(exifBlock().size()));
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
    // The latitude as three rationals: degrees, minutes and seconds.
    exif["Exif.GPSInfo.GPSLatitude"].setValue("52/1 31/1 12/1");
    // The thumbnail is a real JPEG written by saveImage, so exiv2 embeds valid JPEG data.
    saveImage(folder / "thumbnail.jpg", hosttest::patternImage(8, 6, 3, 8), FileFormat::Jpeg);
    const std::string thumbnail = clitest::readFile(folder / "thumbnail.jpg");
    Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumbnail.data()),
                                            long(thumbnail.size()));
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return blob;
}

// The EXIF groups of a file as exiv2 reads them ("Image", "Photo", "GPSInfo", "Thumbnail", ...),
// with the IPTC, XMP and comment it finds.
struct ReadByExiv2 {
    // Keys written as group.tag, for example "GPSInfo.GPSLatitude".
    std::set<std::string> exifGroups;
    // The orientation tag's value as text, or "" when absent.
    std::string orientation;
    bool iptc = false, xmp = false, comment = false;
};
ReadByExiv2 readByExiv2(const fs::path& path) {
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    ReadByExiv2 r;
    // The TIFF's own layout tags are skipped, so a stripped file that keeps only orientation,
    // resolution and layout gives an empty set.
    for (const Exiv2::Exifdatum& d : image->exifData()) {
        // A TIFF's own structure lives in IFD0 beside the EXIF: only the photo's tags count.
        static const std::set<std::string> structure = {"ImageWidth", "ImageLength", "BitsPerSample", "Compression",
            "PhotometricInterpretation", "StripOffsets", "SamplesPerPixel", "RowsPerStrip", "StripByteCounts",
            "XResolution", "YResolution", "ResolutionUnit", "PlanarConfiguration", "Predictor", "ExtraSamples",
            "SampleFormat", "InterColorProfile", "Orientation"};
        // Orientation is in the structure list, so it never enters the set; it is recorded on its
        // own on the next line instead.
        if (d.groupName() != "Image" || !structure.count(d.tagName())) r.exifGroups.insert(d.groupName() + "." + d.tagName());
        if (d.key() == "Exif.Image.Orientation") r.orientation = d.toString();
    }
    // Each flag says only whether exiv2 found any data of that kind, not what the data is.
    r.iptc = !image->iptcData().empty();
    r.xmp = !image->xmpPacket().empty();
    r.comment = !image->comment().empty();
    return r;
}

struct MetadataCase {
    const char* input;
    const char* output;
    bool strip;
};

class MetadataTravels : public ::testing::TestWithParam<MetadataCase> {};

// Kept where the target can hold it; --strip keeps what the picture needs to look right, and
// nothing that tells about the person.
TEST_P(MetadataTravels, WhereTheTargetCanHoldItAndStripKeepsProfileOrientationAndResolutionOnly) {
    const MetadataCase c = GetParam();
    // A distinct folder per case, since the same input name recurs across cases.
    const fs::path folder = hosttest::scratchFolder(std::string(c.input) + c.output + (c.strip ? "strip" : ""));
    LoadedImage source = richSource(20, 10);
    // Strip cases get the phone EXIF, so there are GPS, camera and thumbnail data to drop.
    if (c.strip) source.metadata.exif = phoneExif(folder);
    FileFormat in{}, out{};
    ASSERT_TRUE(formatFromExtension(c.input, in));
    ASSERT_TRUE(formatFromExtension(c.output, out));
    saveImage(folder / c.input, source.image, in, &source);
    ASSERT_EQ(filter(folder / c.input, folder / c.output, c.strip ? " --strip" : "").status, 0);
    const Metadata m = loadImage(folder / c.output).metadata;
    // The ICC profile must arrive unchanged in every case, stripped or not.
    EXPECT_EQ(m.icc, source.metadata.icc);
    // Only PNG to PNG can hold the gamma and the Comment text. --strip keeps the gamma and drops
    // the Comment.
    if (in == FileFormat::Png && out == FileFormat::Png) {
        EXPECT_EQ(m.pngGamma, 45455) << "the colour chunks stay";
        EXPECT_EQ(text(m, "Comment"), c.strip ? "" : "hi");
    }
    if (c.strip) {
        const ReadByExiv2 given = readByExiv2(folder / c.input);
        // A precondition: had the input lacked GPS and make, an empty stripped set would prove
        // nothing.
        ASSERT_TRUE(given.exifGroups.count("GPSInfo.GPSLatitude") && given.exifGroups.count("Image.Make"));
        const ReadByExiv2 stripped = readByExiv2(folder / c.output);
        EXPECT_EQ(stripped.orientation, "6");
        EXPECT_EQ(stripped.exifGroups, std::set<std::string>{}) << "no camera, exposure, GPS or thumbnail";
        EXPECT_FALSE(stripped.iptc);
        EXPECT_FALSE(stripped.xmp);
        EXPECT_FALSE(stripped.comment);
        EXPECT_EQ(shownOrientation(m), 6);
        // 300 dpi is 118.11 dots per centimetre; a whole 118 reads back as 299.72, hence the 0.5
        // tolerance instead of 0.01.
        EXPECT_NEAR(dpi(m), 300, 0.5) << "a PNG's dots per metre are whole dots per centimetre in a JPEG";
        EXPECT_TRUE(m.texts.empty());
        return;
    }
    EXPECT_EQ(exifValue(m.exif, "Exif.Image.Make"), "NoctivaCam");
    EXPECT_EQ(exifValue(m.exif, "Exif.Image.Orientation"), "6");
    EXPECT_EQ(exifValue(m.exif, "Exif.Photo.ExposureTime"), "1/250");
    EXPECT_EQ(m.xmp, source.metadata.xmp);
    EXPECT_NEAR(dpi(m), 300, 0.01);
    const bool pngInvolved = in == FileFormat::Png || out == FileFormat::Png;
    // IPTC survives only when neither side is PNG.
    EXPECT_EQ(m.iptc, pngInvolved ? std::vector<std::uint8_t>{} : kIptc) << "PNG has no place for IPTC";
    const bool textsTravel = in != FileFormat::Jpeg && out != FileFormat::Jpeg;
    for (const char* key : {"Description", "Author", "Copyright"})
        EXPECT_EQ(text(m, key), textsTravel ? text(source.metadata, key) : "") << key;
}

INSTANTIATE_TEST_SUITE_P(
    Command, MetadataTravels,
    ::testing::Values(MetadataCase{"in.png", "out.png", false}, MetadataCase{"in.tif", "out.tif", false},
                      MetadataCase{"in.jpg", "out.jpg", false}, MetadataCase{"in.png", "out.tif", false},
                      MetadataCase{"in.tif", "out.jpg", false}, MetadataCase{"in.jpg", "out.png", false},
                      MetadataCase{"in.png", "out.png", true}, MetadataCase{"in.tif", "out.tif", true},
                      MetadataCase{"in.jpg", "out.jpg", true}, MetadataCase{"in.jpg", "out.tif", true},
                      MetadataCase{"in.tif", "out.png", true}, MetadataCase{"in.png", "out.jpg", true}),
    [](const auto& info) {
        return clitest::testName(info.param.input, info.param.output) + (info.param.strip ? "_strip" : "");
    });

class MetadataChosen : public ::testing::TestWithParam<const char*> {};

// Each kind --keep names travels exactly when named; the orientation and the resolution with any
// choice but none.
TEST_P(MetadataChosen, ByKeep) {
    // A format name such as "png", used both for formatFromName and as the file extension.
    const std::string format = GetParam();
    const fs::path folder = hosttest::scratchFolder(format);
    const LoadedImage source = richSource(20, 10);
    FileFormat f{};
    ASSERT_TRUE(formatFromName(format, f));
    const fs::path input = folder / ("in." + format);
    saveImage(input, source.image, f, &source);
    const std::string textKey = f == FileFormat::Jpeg ? "Comment" : "Description";
    for (const std::string list : {"icc", "exif", "xmp", "iptc", "text", "xmp,text", "icc,exif", "all", "none"}) {
        // A substring test, so "xmp,text" names both kinds and "all" names every kind. "none"
        // contains no kind's name and so keeps nothing.
        const auto has = [&](const char* kind) { return list == "all" || list.find(kind) != std::string::npos; };
        // Each list gets its own output file, named by the list's hash.
        const fs::path output = folder / (std::to_string(std::hash<std::string>()(list)) + "." + format);
        ASSERT_EQ(filter(input, output, " --keep " + list).status, 0) << list;
        const Metadata m = loadImage(output).metadata;
        EXPECT_EQ(m.icc, has("icc") ? source.metadata.icc : std::vector<std::uint8_t>{}) << list;
        if (f == FileFormat::Png) {
            // The PNG colour chunks travel exactly when the profile does.
            EXPECT_EQ(bool(m.pngGamma), has("icc")) << list << ": the colour chunks go with the profile";
        }
        EXPECT_EQ(exifValue(m.exif, "Exif.Image.Make"), has("exif") ? "NoctivaCam" : "") << list;
        EXPECT_EQ(m.xmp, has("xmp") ? source.metadata.xmp : "") << list;
        // IPTC comes back only when it is named and the format is not PNG.
        EXPECT_EQ(m.iptc, has("iptc") && f != FileFormat::Png ? kIptc : std::vector<std::uint8_t>{}) << list;
        // A TIFF's description is also an EXIF tag: either kind keeps it.
        const bool textKept = has("text") || (f == FileFormat::Tiff && has("exif"));
        EXPECT_EQ(text(m, textKey), textKept ? text(source.metadata, textKey) : "") << list;
        // Every list except none keeps orientation 6; with none the picture reads as 1, upright.
        EXPECT_EQ(shownOrientation(m), list == "none" ? 1 : 6) << list;
        // Resolution follows the same rule: 300 with any list but none.
        EXPECT_EQ(dpi(m) > 299.99 && dpi(m) < 300.01, list != "none") << list;
    }
}

INSTANTIATE_TEST_SUITE_P(Command, MetadataChosen, ::testing::Values("png", "tif", "jpg"));

// --- Orientation --------------------------------------------------------------------------------

struct OrientedCase {
    const char* input;
    int orientation;
    // For orientation 6, a shown pixel (x, y) is stored at (y, 19 - x). The shown columns 2 to 6
    // become stored rows 13 to 17, and the shown rows 12 to 18 become stored columns 12 to 18,
    // giving {12, 13, 7, 5}.
    Selection stored;  // the selection 2,12,5,7 as the picture is shown, worked out by hand
};

class OrientedPhoto : public ::testing::TestWithParam<OrientedCase> {};

// A 30 x 20 stored picture, shown 20 x 30 for 6 and 8: the selection is given as it is shown, the
// module filters the stored pixels under it, and the compare picture is upright.
TEST_P(OrientedPhoto, SelectionAndComparePictureAreAsThePictureIsShown) {
    const OrientedCase c = GetParam();
    const fs::path folder = hosttest::scratchFolder(std::to_string(c.orientation) + c.input);
    LoadedImage source;
    // A flat 60 everywhere, so any filtered pixel, inverted to 195, stands far from the rest.
    source.image = Image(30, 20, 3, 8);
    std::fill(source.image.samples8.begin(), source.image.samples8.end(), 60);
    FileFormat format{};
    ASSERT_TRUE(formatFromExtension(c.input, format));
    // A TIFF keeps orientation in its own field; PNG and JPEG carry it as EXIF.
    if (format == FileFormat::Tiff) {
        source.metadata.orientation = std::uint16_t(c.orientation);
    } else {
        Exiv2::ExifData exif;
        exif["Exif.Image.Orientation"] = std::uint16_t(c.orientation);
        Exiv2::ExifParser::encode(source.metadata.exif, Exiv2::littleEndian, exif);
    }
    const fs::path input = folder / c.input, output = folder / ("out" + input.extension().string());
    saveImage(input, source.image, format, &source);
    // A precondition: the saved file must report the orientation the case names.
    ASSERT_EQ(shownOrientation(loadImage(input).metadata), c.orientation);

    // Streamed, and from the whole image (which a compare picture needs).
    for (const std::string& extra : {std::string(), " --compare " + q(folder / "cmp.png")}) {
        ASSERT_EQ(filter(input, output, " --selection 2,12,5,7" + extra).status, 0) << extra;
        const LoadedImage result = loadImage(output);
        EXPECT_EQ(shownOrientation(result.metadata), c.orientation) << "the tag stays as it was";
        ASSERT_EQ(std::tuple(result.image.width, result.image.height), std::tuple(30, 20)) << "stored as it was";
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x) {
                const bool inside = x >= c.stored.x && x < c.stored.x + c.stored.width && y >= c.stored.y &&
                                    y < c.stored.y + c.stored.height;
                // Channel 1 alone decides: an inverted 60 differs from 60 by 135, far over 40.
                const bool changed = std::abs(int(result.image.at(x, y, 1)) - 60) > 40;
                ASSERT_EQ(changed, inside) << x << "," << y << extra;
            }
    }
    const Image picture = loadImage(folder / "cmp.png").image;
    // Orientations 5 and above swap width and height, so a 30 x 20 stored picture is shown 20 x
    // 30.
    const bool turned = c.orientation >= 5;
    ASSERT_EQ(picture.height, turned ? 30 : 20) << "upright";
    // The compare picture puts the input and the result side by side: `after` is the x where the
    // second begins, the total width less one upright picture's width.
    const int after = picture.width - (turned ? 20 : 30);
    // (4, 16) lies inside the selection 2,12,5,7 as shown; in the left, unfiltered half it is
    // still 60.
    EXPECT_EQ(picture.at(4, 16, 0), 60);
    // The same point in the right half must be filtered, which places the selection as the picture
    // is shown.
    EXPECT_GT(picture.at(after + 4, 16, 0), 100) << "inside the selection as shown";
    // x 15 lies past the selection's columns 2 to 6, so the right half keeps 60 there.
    EXPECT_EQ(picture.at(after + 15, 16, 0), 60);
}

INSTANTIATE_TEST_SUITE_P(Command, OrientedPhoto,
                         ::testing::Values(OrientedCase{"in.png", 6, {12, 13, 7, 5}},
                                           OrientedCase{"in.jpg", 6, {12, 13, 7, 5}},
                                           OrientedCase{"in.tif", 6, {12, 13, 7, 5}},
                                           OrientedCase{"in.tif", 8, {11, 2, 7, 5}},
                                           OrientedCase{"in.png", 3, {23, 1, 5, 7}}),
                         [](const auto& info) {
                             // Input and orientation together name each case, since the same input
                             // recurs with different orientations.
                             return clitest::testName(info.param.input) + "_" + std::to_string(info.param.orientation);
                         });

// libtiff stores IPTC as bytes: a TIFF without EXIF (no exiv2 on the way) keeps every record, and
// so does the JPEG made from it.
TEST(Metadata, TiffIptcWithoutExifKeepsEveryByte) {
    const fs::path folder = hosttest::scratchFolder("iptc");
    LoadedImage source = richSource(9, 4);
    // With no EXIF the save path does not go through exiv2, which is the path this test is about.
    source.metadata.exif.clear();
    saveImage(folder / "in.tif", source.image, FileFormat::Tiff, &source);
    // A precondition: the saved TIFF must already hold the bytes unchanged.
    EXPECT_EQ(loadImage(folder / "in.tif").metadata.iptc, kIptc);
    for (const char* out : {"out.tif", "out.jpg"}) {
        ASSERT_EQ(filter(folder / "in.tif", folder / out).status, 0);
        EXPECT_EQ(loadImage(folder / out).metadata.iptc, kIptc) << out;
    }
}

// Through a pipe: the format follows the content (or --format), the metadata travels (exiv2 finishes
// a TIFF by reopening the unnamed staging file of standard output, and a JPEG read from standard
// input keeps its blocks), the bytes are those written to a named file, and the report goes with the
// errors since standard output carries the image. A failure writes nothing to standard output. A
// pipe cannot go back to its start once the format was told from its first bytes: a FIFO and
// bash's <(...) are staged whole, as standard input is, and give what the file itself gives.
TEST(Metadata, TravelsThroughPipesWhichGiveWhatTheFileGives) {
    const fs::path folder = hosttest::scratchFolder("pipe-meta");
    // Larger than a pipe's buffer.
    const LoadedImage source = richSource(300, 200);
    const std::string noctiva = q(NOCTIVA_COMMAND_PATH) + " --module " + q(FAKE_MODULE_PATH);
    // Runs the pipeline in the folder and sends the whole group's standard error to err; the
    // result is the shell's status as std::system returns it.
    const auto shell = [&](const std::string& pipeline) {
        return std::system(("cd " + q(folder) + " && { " + pipeline + "; } 2>err").c_str());
    };
    for (const std::string in : {"in.png", "in.tif", "in.jpg"}) {
        SCOPED_TRACE(in);
        FileFormat format{};
        ASSERT_TRUE(formatFromExtension(in, format));
        saveImage(folder / in, source.image, format, &source);
        const std::string out = "out" + fs::path(in).extension().string();
        // The run on named files gives the bytes every piped run must reproduce.
        ASSERT_EQ(shell(noctiva + " -q " + in + " -o named-" + out), 0) << clitest::readFile(folder / "err");
        const std::string named = clitest::readFile(folder / ("named-" + out));
        // Standard input and standard output both go through cat, so neither one is a plain file.
        ASSERT_EQ(shell("cat " + in + " | " + noctiva + " -q - -o - | cat >" + out), 0) << clitest::readFile(folder / "err");
        EXPECT_TRUE(clitest::readFile(folder / out) == named) << "through standard input and output";
        // mkfifo fails when the name already exists, so the FIFO from the previous input is
        // removed first.
        fs::remove(folder / "fifo");
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
        // A bounded wait: a reader that opens the FIFO twice would wait for a second writer.
        ASSERT_EQ(shell("timeout 60 sh -c 'cat " + in + " >fifo' & timeout 60 " + noctiva + " -q fifo -o " + out), 0);
        EXPECT_TRUE(clitest::readFile(folder / out) == named) << "through a FIFO";
        // <(...) is bash syntax and std::system runs sh, hence a script run by bash. exec lets
        // timeout replace bash.
        std::ofstream(folder / "substitution.sh") << "exec timeout 60 " << noctiva << " -q <(cat " << in << ") -o " << out;
        // Standard input is /dev/null, so nothing can block waiting on the terminal.
        ASSERT_EQ(shell("bash substitution.sh </dev/null"), 0);
        EXPECT_TRUE(clitest::readFile(folder / out) == named) << "through <(...)";
        if (format == FileFormat::Png) continue;  // no IPTC in a PNG
        // On standard output there is no extension to tell the format, so --format tif asks for
        // one.
        ASSERT_EQ(shell("cat " + in + " | " + noctiva + " -q - -o - --format tif | cat >out.tif"), 0);
        const LoadedImage tif = loadImage(folder / "out.tif");
        EXPECT_EQ(tif.image.width, 300);
        EXPECT_EQ(tif.metadata.icc, source.metadata.icc);
        EXPECT_EQ(exifValue(tif.metadata.exif, "Exif.Image.Make"), "NoctivaCam");
        EXPECT_EQ(exifValue(tif.metadata.exif, "Exif.Photo.ExposureTime"), "1/250");
        EXPECT_EQ(tif.metadata.xmp, source.metadata.xmp);
        EXPECT_EQ(tif.metadata.iptc, kIptc);
        EXPECT_NEAR(dpi(tif.metadata), 300, 0.01);
    }
    // Without -q the report is written, and it goes to standard error (here the file report)
    // because standard output carries the picture.
    ASSERT_EQ(shell("cat in.tif | " + noctiva + " - -o - --format png 2>report | cat >piped.png"), 0)
        << clitest::readFile(folder / "err");
    const LoadedImage png = loadImage(folder / "piped.png");
    EXPECT_EQ(png.format, FileFormat::Png);
    // named-out.tif came from in.tif earlier in the loop, and no later round overwrites it, so it
    // holds the same pixels.
    EXPECT_EQ(png.image, loadImage(folder / "named-out.tif").image);
    const std::string report = clitest::readFile(folder / "report");
    EXPECT_NE(report.find("standard output: 300 x 200"), std::string::npos) << report;

    // Input in no known format must fail without writing a single byte to standard output.
    ASSERT_NE(shell("echo junk | " + noctiva + " - -o - >nothing"), 0);
    EXPECT_EQ(clitest::readFile(folder / "nothing"), "");
    EXPECT_NE(clitest::readFile(folder / "err").find("standard input: not a PNG, TIFF or JPEG"), std::string::npos)
        << clitest::readFile(folder / "err");
}

// --- Compression ------------------------------------------------------------------------------

TEST(Compression, ChangesTheSizeNeverThePixels) {
    const fs::path folder = hosttest::scratchFolder("compression");
    // A smooth picture gives the compression levels room to differ in size; noise would not.
    Image smooth(300, 200, 3, 8);  // compressible, unlike noise
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x)
            for (int c = 0; c < 3; ++c) smooth.set(x, y, c, std::uint16_t((x * (c + 1) + y * 3 + (x * y) % 7) & 255));
    saveImage(folder / "in.png", smooth, FileFormat::Png);
    std::vector<std::uintmax_t> sizes;
    for (const char* mode : {"fast", "default", "small"}) {
        const fs::path out = folder / (std::string(mode) + ".png");
        ASSERT_EQ(filter(folder / "in.png", out, std::string(" --compression ") + mode).status, 0);
        // Every mode is compared with fast.png; fast comes first in the loop, so that file exists
        // before the later modes are checked.
        EXPECT_EQ(loadImage(out).image, loadImage(folder / "fast.png").image) << mode;
        sizes.push_back(fs::file_size(out));
    }
    // Fast must come out strictly larger than default, while small may only tie default.
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_GE(sizes[1], sizes[2]);
}

// --- Hostile files ----------------------------------------------------------------------------

TEST(HostileFiles, AreRefusedBeforeTheyCostMemory) {
    const fs::path folder = hosttest::scratchFolder("hostile");
    // Just a header claiming 32767 x 32767, so the file is tiny.
    const std::string png = clitest::claimingPng(32767, 32767);
    ASSERT_LT(png.size(), 70u);
    std::ofstream(folder / "big.png", std::ios::binary) << png;
    std::ofstream(folder / "wide.png", std::ios::binary) << clitest::claimingPng(30000, 20000);
    // Under a 500 MB address-space cap, only a refusal before allocating gives this message (not
    // under AddressSanitizer, whose shadow memory alone is far above any such cap).
    const auto capped = [&](const std::string& arguments) {
        // ulimit -v counts kilobytes: 500000 is about 500 MB, far below the 3.2 GB that 32767 x
        // 32767 RGB pixels need.
        const std::string cap = kAddressSanitizer ? "" : "ulimit -v 500000; ";
        // The limit is raised to 2e9 pixels, above the 1,073,676,289 claimed, so the refusal must
        // come from the file-size check, not the pixel limit.
        const std::string command = cap + "exec " + q(NOCTIVA_COMMAND_PATH) + " --max-pixels 2000000000 " + arguments +
                                    clitest::fakeModule() + " 2>" + q(folder / "err");
        EXPECT_NE(std::system(("sh -c " + q(command)).c_str()), 0) << arguments;
        return clitest::readFile(folder / "err");
    };
    const std::string big = capped(q(folder / "big.png") + " -o " + q(folder / "out.png"));
    EXPECT_NE(big.find("cannot hold an image of 32767 x 32767"), std::string::npos) << big;
    // 30000 x 20000 is 600,000,000 pixels, over the limit of 500,000,000.
    const clitest::Outcome limit = filter(folder / "wide.png", folder / "out.png", " --max-pixels 500000000");
    EXPECT_NE(limit.err.find("over the limit of 500000000 pixels"), std::string::npos) << limit.err;
    EXPECT_FALSE(fs::exists(folder / "out.png"));
    // On standard input the staged copy's size bounds the picture as a file's does.
    const std::string piped = capped("- -o " + q(folder / "out.png") + " <" + q(folder / "big.png"));
    EXPECT_NE(piped.find("standard input: a file of " + std::to_string(png.size()) +
                         " bytes cannot hold an image of 32767 x 32767"),
              std::string::npos)
        << piped;

    // A text chunk after the pixels claiming 1.4 GB: libpng would allocate it before reading.
    saveImage(folder / "small.png", hosttest::patternImage(9, 5, 3, 8), FileFormat::Png);
    std::string bytes = clitest::readFile(folder / "small.png");
    // The last 12 bytes are the IEND chunk, so the header of a tEXt chunk with a huge length goes
    // in just before it, after the pixels.
    bytes.insert(bytes.size() - 12, std::string("\x56\x00\x00\x25tEXt", 8));
    std::ofstream(folder / "longtext.png", std::ios::binary) << bytes;
    const clitest::Outcome text = filter(folder / "longtext.png", folder / "out.png");
    EXPECT_NE(text.err.find("a chunk of 1442840613 bytes runs past the end of the file"), std::string::npos) << text.err;

    // A flat 1-bit palette PNG expands far beyond deflate's ratio once made RGB: it is no hostile file.
    const fs::path flat = folder / "flat.png";
    // 4000 one-bit pixels fill exactly the 500-byte row, and the same row fills all 3000 rows.
    writePalettePng(flat, 4000, 3000, 1, {{9, 8, 7}, {1, 2, 3}}, {}, {std::vector<png_byte>(500, 0)});
    // 36e6 is 4000 x 3000 x 3, the picture's RGB bytes.
    ASSERT_GT(36e6 / double(fs::file_size(flat)), 1100.0) << "RGB bytes per file byte";
    const clitest::Outcome flatRun = filter(flat, folder / "flat-out.png");
    EXPECT_EQ(flatRun.status, 0) << flatRun.err;

    // --max-pixels counts exactly.
    saveImage(folder / "small.png", hosttest::patternImage(100, 100, 3, 8), FileFormat::Png);
    // 100 x 100 is exactly 10000 pixels: a limit of 9999 refuses the file and 10000 accepts it, so
    // the limit is inclusive.
    EXPECT_EQ(filter(folder / "small.png", folder / "a.png", " --max-pixels 9999").status, 1);
    EXPECT_EQ(filter(folder / "small.png", folder / "b.png", " --max-pixels 10000").status, 0);
}

// The first strip's offset and length.
std::pair<std::uint64_t, std::uint64_t> firstStrip(const fs::path& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    // These tags come from libtiff as 64-bit arrays owned by the TIFF handle, so the first entries
    // are copied out before TIFFClose.
    uint64_t *offsets = nullptr, *counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    const std::pair<std::uint64_t, std::uint64_t> strip{offsets[0], counts[0]};
    TIFFClose(t);
    return strip;
}

// Flips 16 bytes a third into the first strip.
void damageFirstStrip(const fs::path& in, const fs::path& out) {
    const auto [offset, length] = firstStrip(in);
    std::string bytes = clitest::readFile(in);
    // Each byte is inverted, over 16 bytes starting a third of the way into the strip, so the
    // damage lies well inside the pixel data.
    for (std::uint64_t i = offset + length / 3; i < offset + length / 3 + 16; ++i) bytes[i] = char(~bytes[i]);
    std::ofstream(out, std::ios::binary) << bytes;
}

// A picture the machine cannot hold is one sentence naming the step and its size, never the
// library's exception text, on every path: streamed, whole image, with a compare picture.
TEST(HostileFiles, MemoryRunningOutIsOneSentence) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory alone is above the cap";
    const fs::path folder = hosttest::scratchFolder("memory");
    // 137 MB of pixels, 280 kB as a flat PNG: more than a 300 MB address space filters.
    saveImage(folder / "big.png", Image(8000, 6000, 3, 8), FileFormat::Png);
    // Three paths: streamed to TIFF, the whole image through NOCTIVA_WHOLE_IMAGE, and with a
    // compare picture.
    for (const auto& [prefix, extra] : {std::pair{"", " -o out.tif"},
                                        {"NOCTIVA_WHOLE_IMAGE=1 ", " -o out.tif"},
                                        {"", " -o out.png --compare compare.png"}}) {
        // prlimit caps the address space at 300 MB for the command alone, not for the shell around
        // it.
        const std::string command = std::string("cd ") + q(folder) + " && " + prefix + "prlimit --as=300000000 " +
                                    q(NOCTIVA_COMMAND_PATH) + " big.png" + extra + " -q" + clitest::fakeModule() +
                                    " 2>err";
        SCOPED_TRACE(command);
        const int status = std::system(("sh -c " + q(command)).c_str());
        // Exit status 1 exactly; a crash or a signal fails this check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string err = clitest::readFile(folder / "err");
        // The whole error output must be this one line: the step, its size and its megabytes.
        EXPECT_TRUE(std::regex_match(err, std::regex("noctiva: big\\.png: not enough memory for [a-z0-9 x]+ "
                                                     "\\([0-9]+ MB\\)\n")))
            << err;
        // Only big.png and err may remain in the folder afterwards.
        EXPECT_EQ(hosttest::filesIn(folder), 2) << "no output, no temporary file";
    }
}

// Damaged deflate and LZW strips: FileDetailsTest's DamagedStream.
TEST(HostileFiles, DamagedPixelDataIsAnError) {
    const fs::path folder = hosttest::scratchFolder("damaged");
    // A JPEG-compressed strip: libjpeg reports damage as warnings, which must count too.
    testsupport::writeTiff(folder / "jpeg.tif", hosttest::patternImage(64, 64, 3, 8),
                           {PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 64});
    // A precondition: undamaged, the same file reads, so the failure below comes from the damage
    // alone.
    ASSERT_EQ(filter(folder / "jpeg.tif", folder / "good.png").status, 0) << "undamaged, it reads";
    damageFirstStrip(folder / "jpeg.tif", folder / "badjpeg.tif");
    // A JPEG cut off in its pixels is a row of the command's error table.
    const clitest::Outcome o = filter(folder / "badjpeg.tif", folder / "out.png");
    EXPECT_EQ(o.status, 1);
    // The damage must be reported as a broken TIFF file, and no output may be written.
    EXPECT_NE(o.err.find("broken TIFF file"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(folder / "out.png"));
}

// --- PNG output decoded by libpng itself -------------------------------------------------------

struct Decoded {
    int width = 0, height = 0, channels = 0, depth = 0;
    // Samples in file order, with 16-bit values taken from the file's big-endian byte pairs.
    std::vector<std::uint16_t> samples;  // file values
};

// libpng's classic reader, no transformations: what any PNG reader sees in the file.
bool decodeWithLibpng(const fs::path& path, Decoded& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    // libpng longjmps back here on any error; ok then stays false and the structs are still
    // destroyed.
    if (!setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        // The identity transform means no expansion, stripping or byte swapping, so the samples
        // are exactly what the file holds.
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
    // The top half is pattern noise from seed 11.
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
        clitest::filterOk(folder / "in.png", out, std::string(" --compression ") + mode);
        Decoded d;
        ASSERT_TRUE(decodeWithLibpng(out, d)) << mode;
        // All four of size, channels and depth are checked at once, before the samples are read.
        ASSERT_EQ(std::tie(d.width, d.height, d.channels, d.depth), std::tie(c.width, c.height, c.channels, c.depth));
        for (std::size_t i = 0; i < d.samples.size(); ++i) {
            // Sample i of the source lines up with decoded sample i, since both are in row order
            // with interleaved channels.
            const std::uint16_t v = image.sample(i);
            const bool alpha = c.channels == 4 && i % 4 == 3;
            const std::uint16_t inverted = alpha ? v : std::uint16_t(image.maxValue() - v);
            // For 16-bit output the expected value goes through fileFromHost16 before it is
            // compared with the decoded value.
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
