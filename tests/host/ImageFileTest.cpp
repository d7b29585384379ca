// PNG and TIFF files: round trips, the 16-bit mapping, and every class of unreadable input; and TIFF
// strips compressed on worker threads: each strip inflates (zlib) and un-predicts to exactly its
// rows, strips reach the sink in order however the workers finish, and a failing sink stops the
// whole without hanging or leaking the strips in flight.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "TestSupport.h"
#include "TiffStrips.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "support/TiffWriter.h"

using namespace noctiva::host;
using noctiva::host::detail::StripDeflater;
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
    // The extension matches the format, but saveImage is given the format explicitly, and the
    // check below confirms that loadImage detects the same format.
    const fs::path file = folder / (c.format == FileFormat::Png ? "a.png" : "a.tif");
    const Image image = hosttest::patternImage(c.width, c.height, c.channels, c.depth, 7);
    saveImage(file, image, c.format);
    const LoadedImage loaded = loadImage(file);
    EXPECT_EQ(loaded.format, c.format);
    EXPECT_EQ(loaded.image, image);
    // Only a 16-bit file keeps each sample's original file value, one per sample; an 8-bit file
    // leaves original16 empty.
    EXPECT_EQ(loaded.original16.size(), c.depth == 16 ? image.sampleCount() : 0u);
    // One file means the saved image and no temporary file beside it.
    EXPECT_EQ(hosttest::filesIn(folder), 1) << "no temporary file is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Host, FileRoundTrip,
    ::testing::Values(RoundTripCase{FileFormat::Png, 8, 3, 1, 1}, RoundTripCase{FileFormat::Png, 8, 4, 7, 3},
                      RoundTripCase{FileFormat::Png, 16, 3, 9, 5}, RoundTripCase{FileFormat::Png, 16, 4, 2, 11},
                      RoundTripCase{FileFormat::Tiff, 8, 3, 1, 1}, RoundTripCase{FileFormat::Tiff, 8, 4, 7, 3},
                      RoundTripCase{FileFormat::Tiff, 16, 3, 9, 5}, RoundTripCase{FileFormat::Tiff, 16, 4, 300, 70}));

TEST(Mapping16, MonotoneAndExactForEveryHostValue) {
    // File values map to host values without ever decreasing.
    for (std::uint32_t v = 1; v <= 65535; ++v) ASSERT_LE(hostFromFile16(std::uint16_t(v - 1)), hostFromFile16(std::uint16_t(v)));
    // Host values 0..32768 map to file values that strictly increase, so no two host values share
    // a file value.
    for (std::uint32_t h = 1; h <= 32768; ++h) ASSERT_LT(fileFromHost16(std::uint16_t(h - 1)), fileFromHost16(std::uint16_t(h)));
    // A host value sent to the file and read back is itself, e.g. 32768 -> 65535 -> 32768.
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
        // 256 * 256 * 3 = 196608 = 3 * 65536, so the uint16_t cast of i runs through 0..65535
        // three times.
        Image file(256, 256, 3, 16);  // 196608 samples: every value three times
        for (std::size_t i = 0; i < file.samples16.size(); ++i) file.samples16[i] = std::uint16_t(i);
        // The source carries every value as its original, so the file gets them verbatim.
        LoadedImage source;
        source.image = file;
        source.original16 = file.samples16;
        // The image holds host values while original16 keeps the file values they came from.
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
            // Several file values share one host value, so an unchanged sample has to be written
            // as its original file value and not as fileFromHost16 of its host value.
            const std::uint16_t expected = changed ? fileFromHost16(processed.samples16[i]) : file.samples16[i];
            ASSERT_EQ(result.original16[i], expected) << "sample " << i;
        }
    }
}

// FAIL() ends the function when loading succeeds; any exception other than HostError propagates
// and fails the test.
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
    // One pixel wider than the 1000000 limit named in the expected reason.
    testsupport::writeTiff(folder / "wide.tif", Image(1000001, 1, 3, 8));
    // Two samples per pixel.
    testsupport::writeTiff(folder / "rgb2.tif", Image(3, 2, 2, 8));

    const Image good = hosttest::patternImage(40, 30, 3, 8);
    saveImage(folder / "good.png", good, FileFormat::Png);
    saveImage(folder / "good.tif", good, FileFormat::Tiff);
    for (const char* kind : {"png", "tif"}) {
        std::ifstream in(folder / ("good." + std::string(kind)), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Keeps the first half of a valid file's bytes.
        std::ofstream(folder / ("truncated." + std::string(kind)), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    // The temporary stream creates the file and closes it at once, leaving zero bytes.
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
    // The parent folders do not exist.
    EXPECT_THROW(saveImage(folder / "no" / "such" / "folder.png", image, FileFormat::Png), HostError);
    Image broken = image;
    // Five samples cannot fill a 4 x 4 RGB image.
    broken.samples8.resize(5);
    EXPECT_THROW(saveImage(folder / "broken.png", broken, FileFormat::Png), HostError);
    Image gray(4, 4, 1, 8);
    // A one-channel image is refused for TIFF.
    EXPECT_THROW(saveImage(folder / "gray.tif", gray, FileFormat::Tiff), HostError);
    // None of the failed saves leaves a file or a temporary file behind.
    EXPECT_EQ(hosttest::filesIn(folder), 0);
}

// --- TIFF strips deflated on worker threads ----------------------------------------------------

struct DeflateCase {
    // Pixels per row, samples per pixel, bytes per sample (1 or 2), zlib level, worker count and
    // number of strips.
    std::size_t width;
    int pixelSamples, sampleBytes, level;
    unsigned threads;
    int strips;
};

// Undoes the horizontal differences, as a reader does.
template <typename T>
void accumulate(T* row, std::size_t samples, int pixelSamples) {
    // Each sample adds the already restored sample one pixel to the left, so the sums build up
    // along the row, wrapping modulo the width of T; with one sample per pixel, the differences
    // 5,1,2 become 5,6,8.
    for (std::size_t i = std::size_t(pixelSamples); i < samples; ++i) row[i] = T(row[i] + row[i - pixelSamples]);
}

class Deflater : public ::testing::TestWithParam<DeflateCase> {};

TEST_P(Deflater, StripsComeBackInOrderAndExact) {
    const DeflateCase c = GetParam();
    // For example, 64 pixels * 4 samples * 2 bytes gives 512 bytes per row.
    const std::size_t rowBytes = c.width * std::size_t(c.pixelSamples * c.sampleBytes);
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> strips;
    for (int s = 0; s < c.strips; ++s) {
        // Strips of differing heights, the last short; smooth and noisy rows both.
        std::vector<std::uint8_t> rows(rowBytes * std::size_t(1 + (s * 5) % 7));
        // Odd strips get random bytes and even strips get a ramp of i / 7 + s truncated to a byte,
        // so each level is tried on both noisy and compressible data.
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(s % 2 ? random() : i / 7 + s);
        strips.push_back(std::move(rows));
    }
    std::vector<std::uint32_t> order;
    StripDeflater deflater(rowBytes, c.pixelSamples, c.sampleBytes, c.level, c.threads,
                           [&](std::uint32_t strip, const std::vector<std::uint8_t>& packed) {
                               order.push_back(strip);
                               ASSERT_LT(strip, strips.size());
                               const auto& want = strips[strip];
                               std::vector<std::uint8_t> rows(want.size());
                               uLongf size = uLongf(rows.size());
                               ASSERT_EQ(uncompress(rows.data(), &size, packed.data(), uLong(packed.size())), Z_OK);
                               ASSERT_EQ(size, rows.size());
                               for (std::size_t at = 0; at < rows.size(); at += rowBytes) {
                                   if (c.sampleBytes == 2)
                                       accumulate(reinterpret_cast<std::uint16_t*>(&rows[at]), rowBytes / 2, c.pixelSamples);
                                   else
                                       accumulate(&rows[at], rowBytes, c.pixelSamples);
                               }
                               EXPECT_TRUE(rows == want) << "strip " << strip;
                           });
    for (const auto& s : strips) {
        // Whatever spare() hands back, assign replaces its contents with the strip's rows.
        std::vector<std::uint8_t> buffer = deflater.spare();
        buffer.assign(s.begin(), s.end());  // the deflater predicts in the buffer it is given
        deflater.add(std::move(buffer));
    }
    // Once finish returns, the sink must have received every strip, checked below to be in index
    // order 0, 1, 2, ….
    deflater.finish();
    ASSERT_EQ(order.size(), strips.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// One row of one pixel (nothing to predict), 8 and 16 bits, grey to four samples, fewer and more
// workers than strips in flight.
INSTANTIATE_TEST_SUITE_P(Host, Deflater,
                         ::testing::Values(DeflateCase{1, 1, 1, 6, 1, 3}, DeflateCase{37, 3, 1, 1, 2, 40},
                                           DeflateCase{64, 4, 2, 9, 3, 25}, DeflateCase{101, 2, 2, 6, 8, 5}));

TEST(Deflater, FailingSinkStopsCleanly) {
    int handed = 0;
    {
        // Each row is 16 one-byte samples, and every strip added below is 64 bytes, i.e. 4 rows,
        // on 2 workers.
        StripDeflater deflater(16, 1, 1, 6, 2, [&](std::uint32_t strip, const std::vector<std::uint8_t>&) {
            ++handed;
            // The third strip to reach the sink throws.
            if (strip == 2) throw std::runtime_error("disk full");
        });
        // The sink's exception has to surface from add or finish, whichever is running when it is
        // rethrown.
        EXPECT_THROW(
            {
                for (int s = 0; s < 50; ++s) deflater.add(std::vector<std::uint8_t>(16 * 4, std::uint8_t(s)));
                deflater.finish();
            },
            std::runtime_error);
    }  // the workers and the strips still in flight go here
    // Strips 0, 1 and 2 reach the sink, and none reaches it after the throw.
    EXPECT_EQ(handed, 3);
}

}  // namespace
