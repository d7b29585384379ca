// The command writing JPEG: the input's quality, progression and subsampling kept unless
// --quality, --progressive or --subsampling ask otherwise, and a file of ruinous scans refused in
// a batch that goes on. The fake module inverts RGB, so the pixels are no concern here.
#include <gtest/gtest.h>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "support/JpegWriter.h"

using namespace noctiva::host;
using clitest::filterOk;
using clitest::q;
using testsupport::inspectJpeg;
using testsupport::JpegLayout;
namespace fs = std::filesystem;

namespace {

// The luminance table libjpeg writes at `quality`.
std::array<unsigned, 64> tableAt(const fs::path& folder, int quality) {
    // The reference is an 8x8 picture written to reference.jpg, which each call overwrites.
    // Expectations follow whatever table this libjpeg produces at that quality, not fixed numbers.
    JpegLayout layout;
    layout.quality = quality;
    testsupport::writeJpeg(folder / "reference.jpg", hosttest::patternImage(8, 8, 3, 8), layout);
    return inspectJpeg(folder / "reference.jpg").lumaTable;
}

TEST(JpegCommand, OutputKeepsTheInputsQualityUnlessQualityIsGiven) {
    const fs::path folder = hosttest::scratchFolder("quality");
    // The qualities run from very low up to 100. Each one is checked twice: kept from the input,
    // then overridden by --quality 60.
    for (const int quality : {10, 50, 70, 90, 95, 100}) {
        SCOPED_TRACE("quality " + std::to_string(quality));
        JpegLayout layout;
        layout.quality = quality;
        testsupport::writeJpeg(folder / "in.jpg", hosttest::patternImage(40, 30, 3, 8), layout);
        filterOk(folder / "in.jpg", folder / "out.jpg");
        // An equal table means the output was written at the same quality as the input.
        EXPECT_EQ(inspectJpeg(folder / "out.jpg").lumaTable, tableAt(folder, quality));
        filterOk(folder / "in.jpg", folder / "asked.jpg", " --quality 60");
        EXPECT_EQ(inspectJpeg(folder / "asked.jpg").lumaTable, tableAt(folder, 60));
    }
    // A PNG input is written at 92, as before.
    saveImage(folder / "in.png", hosttest::patternImage(40, 30, 3, 8), FileFormat::Png);
    filterOk(folder / "in.png", folder / "png.jpg");
    // A PNG carries no JPEG quality, so the output falls back to kDefaultJpegQuality.
    EXPECT_EQ(inspectJpeg(folder / "png.jpg").lumaTable, tableAt(folder, kDefaultJpegQuality));
}

TEST(JpegCommand, ProgressionAndSubsamplingAreTheInputsUnlessAsked) {
    const fs::path folder = hosttest::scratchFolder("layout");
    JpegLayout progressive420;
    progressive420.progressive = true;
    // Luma factors {2, 2} against chroma {1, 1} make 4:2:0; the horizontal factor comes first,
    // which is why 422 expects {2, 1}.
    progressive420.lumaSampling = {2, 2};
    testsupport::writeJpeg(folder / "p420.jpg", hosttest::patternImage(40, 30, 3, 8), progressive420);
    saveImage(folder / "in.png", hosttest::patternImage(40, 30, 3, 8), FileFormat::Png);
    struct Case {
        const char* input;
        const char* options;
        bool progressive;
        std::array<int, 2> luma;
    };
    // Each case gives the input, the extra options, and whether the output is expected to be
    // progressive, with its luma factors. The PNG defaults to baseline 4:4:4, and p420 stays
    // progressive when only --subsampling is given.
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
        // A progressive output must also have several scans, and a baseline output only one.
        EXPECT_EQ(facts.multipleScans, c.progressive);
        EXPECT_EQ(facts.progressive, c.progressive);
        EXPECT_EQ(facts.sampling[0], c.luma);
        // Chroma is always expected at 1x1, so the subsampling shows in the luma factors alone.
        EXPECT_EQ(facts.sampling[1], (std::array<int, 2>{1, 1}));
    }
    // A grey picture has no colour to subsample.
    testsupport::writeJpeg(folder / "grey.jpg", hosttest::patternImage(40, 30, 1, 8));
    // Asking for 422 on a grey input is not an error; the output simply keeps its single
    // component.
    filterOk(folder / "grey.jpg", folder / "grey-out.jpg", " --subsampling 422");
    EXPECT_EQ(inspectJpeg(folder / "grey-out.jpg").components, 1);
    // 411 is refused: status 1, a message naming the option, and no file written.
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
    // Both files go to the out folder, marked by its trailing slash, with two jobs running at
    // once.
    const clitest::Outcome o = clitest::run(q(folder / "bomb.jpg") + " " + q(folder / "good.jpg") + " -o " +
                                            q(folder / "out") + "/ --jobs 2" + clitest::fakeModule());
    // One refused file makes the status 1, yet the other file is still written.
    EXPECT_EQ(o.status, 1) << o.err;
    // The refusal line is the file name, a colon, then the refusal text.
    EXPECT_NE(o.err.find(std::string("bomb.jpg: ") + testsupport::kScanBombRefusal + "\n"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(folder / "out" / "bomb.jpg"));
    EXPECT_TRUE(fs::exists(folder / "out" / "good.jpg")) << o.err;
}

}  // namespace
