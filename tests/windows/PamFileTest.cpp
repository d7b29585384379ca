// PAM files: what the Windows host reads and writes, so the two hosts exchange images losslessly.
#include <gtest/gtest.h>

#include <string>

#include "host/TestSupport.h"
#include "lib/TestFiles.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "support/Thrown.h"

namespace fs = std::filesystem;
using namespace noctiva::host;

namespace {

using vek::testing::readFile;
using vek::testing::writeFile;

TEST(PamFile, IsChosenByItsExtensionAndRoundTripsEveryLayoutItWrites) {
    FileFormat format = FileFormat::Png;
    // The match ignores case, and format starts as Png, so a failed match would show in the next
    // check.
    EXPECT_TRUE(formatFromExtension("out.PAM", format));
    EXPECT_EQ(format, FileFormat::Pam);
    const fs::path folder = hosttest::scratchFolder("pam-rt");
    // Each of the four depth and channel layouts is saved to the same name and read back; after
    // each, the folder must hold only that one file.
    for (int depth : {8, 16})
        for (int channels : {3, 4}) {
            SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(channels) + " channels");
            const fs::path file = folder / "a.pam";
            const Image image = hosttest::patternImage(37, 5, channels, depth, 11);
            saveImage(file, image, FileFormat::Pam);
            const LoadedImage loaded = loadImage(file);
            EXPECT_EQ(loaded.format, FileFormat::Pam);
            EXPECT_EQ(loaded.image, image);
            EXPECT_EQ(hosttest::filesIn(folder), 1) << "no temporary file is left behind";
        }
}

TEST(PamFile, WritesTheStandardHeaderAndBigEndianSamples) {
    const fs::path folder = hosttest::scratchFolder("pam-bytes");
    // 2 by 1 pixels, 3 channels, 16 bits, matching the WIDTH, HEIGHT and DEPTH the expected header
    // states.
    Image image(2, 1, 3, 16);
    image.samples16 = {1, 1, 32768, 16384, 100, 200};  // host scale
    LoadedImage source;
    source.image = image;
    source.original16 = {1, 3, 65535, 32768, 200, 400};  // unchanged samples keep these (1, not 2)
    saveImage(folder / "b.pam", image, FileFormat::Pam, &source);
    // Header fields are expected in this fixed order; the explicit length 12, which is 6 samples
    // of 2 bytes, keeps the embedded zero bytes that a plain C string would end at.
    const std::string expected = std::string("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n") +
                                 std::string("\x00\x01\x00\x02\xFF\xFF\x80\x00\x00\xC8\x01\x90", 12);
    EXPECT_EQ(readFile(folder / "b.pam"), expected);
}

TEST(PamFile, ReadsCommentsAndAnyFieldOrder) {
    const fs::path folder = hosttest::scratchFolder("pam-read");
    // A comment line, fields out of order and a trailing comment after DEPTH; the four bytes after
    // ENDHDR are one 8-bit RGBA pixel.
    writeFile(folder / "c.pam", "P7\n# made by hand\nTUPLTYPE RGB_ALPHA\nMAXVAL 255\nDEPTH 4 # four\n"
                                 "HEIGHT 1\nWIDTH 1\nENDHDR\n\x01\x02\x03\x04");
    const Image image = loadImage(folder / "c.pam").image;
    EXPECT_EQ(std::tuple(image.channels, image.depth, image.samples8), std::tuple(4, 8, std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// Each case passes when the HostError message contains its reason text; the full wording is not
// checked.
TEST(PamFile, RefusesWhatItCannotRepresent) {
    const fs::path folder = hosttest::scratchFolder("pam-bad");
    const struct {
        const char* bytes;
        const char* reason;
    } cases[] = {
        {"P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n\x01\x02\x03", "truncated"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n\x01", "RGB"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 1023\nENDHDR\n\x01\x02\x03\x04\x05\x06", "maxval"},
        {"P7\nWIDTH 0\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n", "zero size"},
        {"P7\nWIDTH 1000001\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n", "larger than 1000000"},
        {"P7\nWIDTH -1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n", "bad WIDTH"},
        {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\n", "no ENDHDR"},
        {"P7\nWIDTH 1\nCOLOUR 3\nENDHDR\n", "unknown field"},
    };
    // The first case declares 2 pixels of 3 samples but gives 3 bytes; the last fails on its
    // unknown field even though HEIGHT, DEPTH and MAXVAL are missing too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeFile(folder / "bad.pam", c.bytes);
        // The message of the HostError that loadImage throws on this file is what the reason is
        // looked for in.
        const std::string what = testsupport::thrownWhat<HostError>([&] { loadImage(folder / "bad.pam"); });
        EXPECT_NE(what.find(c.reason), std::string::npos) << "refused with: " << what;
    }
}

}  // namespace
