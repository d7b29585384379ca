// JPEG files through the host library: the quality estimate the writer keeps (progression and
// subsampling kept or asked for are pinned through the command, tests/cli/FormatsTest.cpp), files of many
// scans refused by what they cost, arithmetic coding, and the fuzz seeds of those layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "TestSupport.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Stream.h"
#include "support/JpegWriter.h"
#include "support/Thrown.h"

using namespace noctiva::host;
namespace fs = std::filesystem;
using testsupport::inspectJpeg;
using testsupport::JpegLayout;

namespace {

// Smooth content in 8 bits, so a re-encoded block says little about noise.
Image smoothImage(int w, int h, int channels) {
    Image image(w, h, channels, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                image.samples8[image.index(x, y, c)] = std::uint8_t((x * 3 + y * 2 + c * 50) % 256);
    return image;
}

// The reason `f` throws, or "" when it throws none.
template <class F>
std::string refusalOf(F&& f) {
    const auto e = testsupport::thrown<HostError>(f);
    return e ? e->reason() : "";
}

std::string refusal(const fs::path& path) {
    return refusalOf([&] { loadImage(path); });
}

// --- Quality ------------------------------------------------------------------------------------

TEST(JpegQuality, EstimateIsTheQualityLibjpegWroteAtAndTheOutputKeepsIt) {
    const fs::path folder = hosttest::scratchFolder("quality");
    for (const int channels : {1, 3})
        for (const int quality : {10, 50, 70, 90, 95, 100}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, quality " + std::to_string(quality));
            const fs::path in = folder / "in.jpg", out = folder / "out.jpg";
            JpegLayout layout;
            layout.quality = quality;
            layout.lumaSampling = {2, 2};
            testsupport::writeJpeg(in, smoothImage(48, 40, channels), layout);
            const LoadedImage loaded = loadImage(in);
            EXPECT_EQ(loaded.jpegQuality, quality);
            saveImage(out, loaded.image, FileFormat::Jpeg, &loaded);
            EXPECT_EQ(inspectJpeg(out).lumaTable, inspectJpeg(in).lumaTable) << "written at the input's quality";
            SaveOptions asked;
            asked.quality = 60;
            saveImage(out, loaded.image, FileFormat::Jpeg, &loaded, asked);
            EXPECT_EQ(loadImage(out).jpegQuality, 60) << "the quality asked for wins";
        }
    // A source of another format, or none, gives the default, as before.
    const Image image = smoothImage(16, 16, 3);
    saveImage(folder / "default.jpg", image, FileFormat::Jpeg);
    EXPECT_EQ(loadImage(folder / "default.jpg").jpegQuality, kDefaultJpegQuality);
    saveImage(folder / "in.png", image, FileFormat::Png);
    const LoadedImage png = loadImage(folder / "in.png");
    saveImage(folder / "from-png.jpg", png.image, FileFormat::Jpeg, &png);
    EXPECT_EQ(loadImage(folder / "from-png.jpg").jpegQuality, kDefaultJpegQuality);
}

// --- Scans and what they cost -------------------------------------------------------------------

TEST(JpegScans, FilesWhoseScansCostFarMoreThanTheirPixelsAreRefusedBeforeDecodingThem) {
    const fs::path folder = hosttest::scratchFolder("scans");
    testsupport::writeScanBomb(folder / "bomb.jpg", 40);
    ASSERT_LT(fs::file_size(folder / "bomb.jpg"), 8000u);
    EXPECT_EQ(refusal(folder / "bomb.jpg"), testsupport::kScanBombRefusal);
    // The streamed reader holds the same coefficients: the same refusal.
    EXPECT_EQ(refusalOf([&] { StreamedFile::open(folder / "bomb.jpg", {}); }), testsupport::kScanBombRefusal);

    // libjpeg's own progression (6 passes for grey), Huffman and arithmetic, reads at that size;
    // a small image may take many more scans.
    for (const bool arithmetic : {false, true}) {
        JpegLayout normal;
        normal.progressive = true;
        normal.arithmetic = arithmetic;
        testsupport::writeFlatJpeg(folder / "normal.jpg", 4800, 4800, 1, normal);
        EXPECT_EQ(refusal(folder / "normal.jpg"), "") << "arithmetic " << arithmetic;
    }
    JpegLayout small;
    small.scans = testsupport::manyScans(3, 200);
    testsupport::writeFlatJpeg(folder / "small.jpg", 300, 200, 3, small);
    EXPECT_EQ(refusal(folder / "small.jpg"), "");
    small.scans = testsupport::manyScans(3, 693);
    testsupport::writeFlatJpeg(folder / "small.jpg", 8, 8, 3, small);
    EXPECT_EQ(refusal(folder / "small.jpg"), "") << "693 scans of one block";
}

// A photograph, progressive or arithmetic-coded, decodes to what its baseline Huffman twin does.
TEST(JpegScans, ProgressiveAndArithmeticPhotosReadAsBaselineDoes) {
    const fs::path folder = hosttest::scratchFolder("coding");
    const Image image = hosttest::patternImage(61, 37, 3, 8);
    testsupport::writeJpeg(folder / "baseline.jpg", image, {});
    const LoadedImage baseline = loadImage(folder / "baseline.jpg");
    for (const auto& [progressive, arithmetic] : std::initializer_list<std::pair<bool, bool>>{{true, false}, {false, true}, {true, true}}) {
        JpegLayout layout;
        layout.progressive = progressive;
        layout.arithmetic = arithmetic;
        testsupport::writeJpeg(folder / "other.jpg", image, layout);
        ASSERT_EQ(inspectJpeg(folder / "other.jpg").arithmetic, arithmetic);
        const LoadedImage other = loadImage(folder / "other.jpg");
        // Same coefficients, same inverse transform: the same pixels.
        EXPECT_TRUE(other.image == baseline.image) << "progressive " << progressive << ", arithmetic " << arithmetic;
        EXPECT_EQ(other.jpegProgressive, progressive);
    }
}

// --- Two decompressors --------------------------------------------------------------------------

// The stream's rows read a few at a time: one decompressor from top to bottom.
std::vector<std::uint8_t> bandByBand(const fs::path& path) {
    const auto stream = StreamedFile::open(path);
    const std::size_t rowBytes = std::size_t(stream->width()) * std::size_t(stream->channels());
    std::vector<std::uint8_t> rows(rowBytes * std::size_t(stream->height()));
    for (int y = 0; y < stream->height(); y += 7)
        stream->readRows(rows.data() + rowBytes * std::size_t(y), std::min(7, stream->height() - y));
    return rows;
}

// A picture loaded whole is decoded by two decompressors where it is large enough (all of these
// are), the lower one skipping the rows above: the bits of one decompressor in every chroma
// sampling and at odd sizes.
TEST(JpegSplit, WholeReadsGiveTheBitsOfOneDecompressor) {
    const fs::path folder = hosttest::scratchFolder("split");
    const struct {
        int width, height, channels;
        std::array<int, 2> lumaSampling;
    } cases[] = {{640, 480, 3, {1, 1}}, {513, 515, 3, {2, 2}}, {1030, 257, 3, {2, 1}},
                 {600, 451, 3, {1, 2}}, {700, 409, 1, {1, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(c.channels) +
                     " channel(s), luma " + std::to_string(c.lumaSampling[0]) + "x" + std::to_string(c.lumaSampling[1]));
        const fs::path path = folder / "in.jpg";
        JpegLayout layout;
        layout.lumaSampling = c.lumaSampling;
        testsupport::writeJpeg(path, hosttest::patternImage(c.width, c.height, c.channels, 8), layout);
        const std::vector<std::uint8_t> reference = bandByBand(path);
        EXPECT_TRUE(loadImage(path).image.samples8 == reference);
    }
}

// A damaged file is an error loaded as streamed, the lower decompressor's damage as the upper one's:
// cut in the upper or the lower rows, its end marker lost, or bytes before that marker.
TEST(JpegSplit, DamageIsAnErrorWhereverItLies) {
    const fs::path folder = hosttest::scratchFolder("damaged");
    JpegLayout layout;
    layout.lumaSampling = {2, 2};
    testsupport::writeJpeg(folder / "whole.jpg", hosttest::patternImage(640, 480, 3, 8), layout);
    std::ifstream in(folder / "whole.jpg", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = bytes.size() - 2;  // where the end marker starts
    const std::pair<const char*, std::string> damaged[] = {
        {"cut in the upper rows", bytes.substr(0, bytes.size() * 3 / 10)},
        {"cut in the lower rows", bytes.substr(0, bytes.size() * 17 / 20)},
        {"end marker lost", bytes.substr(0, end)},
        {"bytes before the end marker", bytes.substr(0, end) + std::string(64, 'x') + bytes.substr(end)}};
    for (const auto& [what, content] : damaged) {
        SCOPED_TRACE(what);
        const fs::path path = folder / "damaged.jpg";
        std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
        const std::string oneDecompressor = refusalOf([&] { bandByBand(path); });
        EXPECT_EQ(oneDecompressor.rfind("broken JPEG file: ", 0), 0u) << oneDecompressor;
        EXPECT_EQ(refusal(path), oneDecompressor);
    }
}

// --- Fuzz seeds ---------------------------------------------------------------------------------

// Seeds of fuzz_image_readers in the layouts our writer never makes. With NOCTIVA_WRITE_FUZZ_SEEDS
// set to a folder, the test writes them there; otherwise it checks the ones in the tree.
struct Seed {
    const char* name;
    int channels;
    JpegLayout layout;
    bool progressive, arithmetic;
};

std::vector<Seed> jpegSeeds() {
    JpegLayout arithmetic, arithmeticProgressive, scans, byComponent;
    arithmetic.arithmetic = true;
    arithmetic.lumaSampling = {2, 1};
    arithmeticProgressive.arithmetic = arithmeticProgressive.progressive = true;
    arithmeticProgressive.lumaSampling = {2, 2};
    scans.scans = testsupport::manyScans(3, 30);
    byComponent.scans = {testsupport::jpegScan(1, 0, 63), testsupport::jpegScan(1, 0, 63), testsupport::jpegScan(1, 0, 63)};
    for (int c = 1; c < 3; ++c) byComponent.scans[std::size_t(c)].component_index[0] = c;
    return {{"arithmetic.jpg", 3, arithmetic, false, true},
            {"arithmetic-progressive.jpg", 3, arithmeticProgressive, true, true},
            {"refined-scans.jpg", 3, scans, true, false},
            {"scan-per-component.jpg", 3, byComponent, false, false}};
}

TEST(FuzzSeeds, JpegSeedsAreProgressiveOrArithmeticAndRead) {
    const char* writeTo = std::getenv("NOCTIVA_WRITE_FUZZ_SEEDS");
    const fs::path corpus = writeTo ? fs::path(writeTo) : fs::path(NOCTIVA_SOURCE_DIR) / "fuzz/corpus/image_readers";
    for (const Seed& seed : jpegSeeds()) {
        SCOPED_TRACE(seed.name);
        const fs::path path = corpus / seed.name;
        if (writeTo) testsupport::writeJpeg(path, hosttest::patternImage(24, 16, seed.channels, 8), seed.layout);
        ASSERT_TRUE(fs::exists(path));
        EXPECT_LE(fs::file_size(path), 4096u) << "the fuzz target's input limit";
        const testsupport::JpegFacts facts = inspectJpeg(path);
        EXPECT_EQ(facts.progressive, seed.progressive);
        EXPECT_EQ(facts.arithmetic, seed.arithmetic);
        EXPECT_TRUE(facts.multipleScans || !seed.progressive);
        EXPECT_EQ(refusal(path), "");
    }
}

}  // namespace
