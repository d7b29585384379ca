// PNG and TIFF files: round trips, the 16-bit mapping, and every class of unreadable input.
#include <gtest/gtest.h>

#include <fstream>

#include "TestSupport.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "support/TiffWriter.h"

using namespace noctiva::host;
namespace fs = std::filesystem;

namespace {

struct RoundTripCase {
    FileFormat format;
    int depth, channels, width, height;
};

class FileRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(FileRoundTrip, KeepsSizeDepthAlphaAndSamples) {
    const RoundTripCase c = GetParam();
    const fs::path folder = hosttest::scratchFolder("rt");
    const fs::path file = folder / (c.format == FileFormat::Png ? "a.png" : "a.tif");
    const Image image = hosttest::patternImage(c.width, c.height, c.channels, c.depth, 7);
    saveImage(file, image, c.format);
    const LoadedImage loaded = loadImage(file);
    EXPECT_EQ(loaded.format, c.format);
    EXPECT_EQ(loaded.image, image);
    EXPECT_EQ(loaded.original16.size(), c.depth == 16 ? image.sampleCount() : 0u);
    EXPECT_EQ(hosttest::filesIn(folder), 1) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Host, FileRoundTrip,
    ::testing::Values(RoundTripCase{FileFormat::Png, 8, 3, 1, 1}, RoundTripCase{FileFormat::Png, 8, 4, 7, 3},
                      RoundTripCase{FileFormat::Png, 16, 3, 9, 5}, RoundTripCase{FileFormat::Png, 16, 4, 2, 11},
                      RoundTripCase{FileFormat::Tiff, 8, 3, 1, 1}, RoundTripCase{FileFormat::Tiff, 8, 4, 7, 3},
                      RoundTripCase{FileFormat::Tiff, 16, 3, 9, 5}, RoundTripCase{FileFormat::Tiff, 16, 4, 300, 70}));

TEST(Mapping16, MonotoneAndExactForEveryHostValue) {
    for (std::uint32_t v = 1; v <= 65535; ++v) ASSERT_LE(hostFromFile16(std::uint16_t(v - 1)), hostFromFile16(std::uint16_t(v)));
    for (std::uint32_t h = 1; h <= 32768; ++h) ASSERT_LT(fileFromHost16(std::uint16_t(h - 1)), fileFromHost16(std::uint16_t(h)));
    for (std::uint32_t h = 0; h <= 32768; ++h) ASSERT_EQ(hostFromFile16(fileFromHost16(std::uint16_t(h))), h) << h;
    EXPECT_EQ(hostFromFile16(0), 0);
    EXPECT_EQ(hostFromFile16(65535), 32768);
    EXPECT_EQ(fileFromHost16(32768), 65535);
    EXPECT_EQ(fileFromHost16(40000), 65535) << "values above the host maximum saturate";
}

// Every 16-bit file value, once unchanged and once changed by the "filter".
TEST(Mapping16, UnchangedSamplesKeepTheirOriginalFileValue) {
    for (const FileFormat format : {FileFormat::Png, FileFormat::Tiff}) {
        const fs::path folder = hosttest::scratchFolder(format == FileFormat::Png ? "png" : "tif");
        Image file(256, 256, 3, 16);  // 196608 samples: every value three times
        for (std::size_t i = 0; i < file.samples16.size(); ++i) file.samples16[i] = std::uint16_t(i);
        // The source carries every value as its original, so the file gets them verbatim.
        LoadedImage source;
        source.image = file;
        source.original16 = file.samples16;
        for (auto& s : source.image.samples16) s = hostFromFile16(s);
        const fs::path in = folder / (format == FileFormat::Png ? "in.png" : "in.tif");
        saveImage(in, source.image, format, &source);
        LoadedImage loaded = loadImage(in);
        ASSERT_EQ(loaded.original16, file.samples16) << "the file holds every 16-bit value as written";

        Image processed = loaded.image;
        for (std::size_t i = 0; i < processed.samples16.size(); i += 3)
            processed.samples16[i] = std::uint16_t(32768 - processed.samples16[i]);  // red changes, green and blue stay
        const fs::path out = folder / (format == FileFormat::Png ? "out.png" : "out.tif");
        saveImage(out, processed, format, &loaded);
        const LoadedImage result = loadImage(out);
        for (std::size_t i = 0; i < file.samples16.size(); ++i) {
            // A change that lands on the loaded value is no change.
            const bool changed = processed.samples16[i] != loaded.image.samples16[i];
            const std::uint16_t expected = changed ? fileFromHost16(processed.samples16[i]) : file.samples16[i];
            ASSERT_EQ(result.original16[i], expected) << "sample " << i;
        }
    }
}

void expectLoadError(const fs::path& path, const std::string& reasonPart) {
    try {
        loadImage(path);
        FAIL() << path << " loaded";
    } catch (const HostError& e) {
        EXPECT_EQ(e.subject(), path.string());
        EXPECT_NE(e.reason().find(reasonPart), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line";
    }
}

TEST(ImageFileErrors, UnsupportedAndBrokenInputsNameFileAndReason) {
    const fs::path folder = hosttest::scratchFolder("bad");
    // Inputs our own writer never produces.
    testsupport::writeTiff(folder / "cmyk.tif", Image(3, 2, 4, 8), {PHOTOMETRIC_SEPARATED});
    testsupport::writeTiff(folder / "palette.tif", Image(3, 2, 1, 8), {PHOTOMETRIC_PALETTE});
    testsupport::writeTiff(folder / "wide.tif", Image(1000001, 1, 3, 8));
    testsupport::writeTiff(folder / "rgb2.tif", Image(3, 2, 2, 8));

    const Image good = hosttest::patternImage(40, 30, 3, 8);
    saveImage(folder / "good.png", good, FileFormat::Png);
    saveImage(folder / "good.tif", good, FileFormat::Tiff);
    for (const char* kind : {"png", "tif"}) {
        std::ifstream in(folder / ("good." + std::string(kind)), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(folder / ("truncated." + std::string(kind)), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    std::ofstream(folder / "empty.png");

    for (const auto& [name, reason] : std::initializer_list<std::pair<const char*, const char*>>{
             {"cmyk.tif", "CMYK"}, {"palette.tif", "palette"}, {"wide.tif", "larger than 1000000"},
             {"rgb2.tif", "samples per pixel"}, {"truncated.png", "broken PNG"}, {"truncated.tif", "broken TIFF"},
             {"empty.png", "empty"}})  // other unreadable inputs: the command's one-line errors
        expectLoadError(folder / name, reason);
}

TEST(ImageFileErrors, FailedWritesLeaveNoFile) {
    const fs::path folder = hosttest::scratchFolder("write");
    const Image image = hosttest::patternImage(4, 4, 3, 8);
    EXPECT_THROW(saveImage(folder / "no" / "such" / "folder.png", image, FileFormat::Png), HostError);
    Image broken = image;
    broken.samples8.resize(5);
    EXPECT_THROW(saveImage(folder / "broken.png", broken, FileFormat::Png), HostError);
    Image gray(4, 4, 1, 8);
    EXPECT_THROW(saveImage(folder / "gray.tif", gray, FileFormat::Tiff), HostError);
    EXPECT_EQ(hosttest::filesIn(folder), 0);
}

TEST(ImageFile, ExtensionsChooseTheFormat) {
    for (const auto& [name, format] : std::initializer_list<std::pair<const char*, std::optional<FileFormat>>>{
             {"a.PNG", FileFormat::Png}, {"dir.x/a.tiff", FileFormat::Tiff}, {"a.Tif", FileFormat::Tiff},
             {"a.JPEG", FileFormat::Jpeg}, {"a.gif", std::nullopt}, {"a", std::nullopt}}) {
        FileFormat f{};
        EXPECT_EQ(formatFromExtension(name, f), format.has_value()) << name;
        if (format) {
            EXPECT_EQ(f, *format) << name;
        }
    }
}

}  // namespace
