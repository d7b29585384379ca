// `noctiva measure` on real files: the sigma it prints against the noise the files were made with.
#include <gtest/gtest.h>

#include <regex>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "support/NoisyImage.h"

namespace fs = std::filesystem;
using namespace clitest;
using namespace testsupport;

namespace {

constexpr double kSigma = 6.0;

// Each file's overall luma and chroma, in the order printed.
std::vector<std::pair<double, double>> overallSigmas(const std::string& out) {
    std::vector<std::pair<double, double>> found;
    const std::regex line(R"(area\): luma ([0-9.]+), chroma ([0-9.]+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        found.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
    return found;
}

}  // namespace

// An 8-bit PNG and a 16-bit TIFF in one call: each within 15% of the noise it was made with.
TEST(MeasureCommand, PrintsTheNoiseOfEachFile) {
    const fs::path folder = hosttest::scratchFolder("files");
    constexpr int w = 480, h = 320;
    const fs::path png = folder / "noisy.png", tif = folder / "noisy 16.tif";
    noctiva::host::saveImage(png, noisyImage(w, h, 8, texturedSceneOf(w, h), kSigma), noctiva::host::FileFormat::Png);
    noctiva::host::saveImage(tif, noisyImage(w, h, 16, texturedSceneOf(w, h), kSigma, 9),
                             noctiva::host::FileFormat::Tiff);

    const Outcome o = runOk("measure " + q(png) + " " + q(tif));
    EXPECT_NE(o.out.find(png.string() + ": 480 x 320, 8-bit"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(tif.string() + ": 480 x 320, 16-bit"), std::string::npos) << o.out;
    const auto sigmas = overallSigmas(o.out);
    ASSERT_EQ(sigmas.size(), 2u) << o.out;
    for (const auto& [luma, chroma] : sigmas) {
        EXPECT_NEAR(luma, lumaSigmaOf(kSigma), 0.15 * lumaSigmaOf(kSigma)) << o.out;
        EXPECT_NEAR(chroma, chromaSigmaOf(kSigma), 0.15 * chromaSigmaOf(kSigma)) << o.out;
    }
    // A header, the spread's verdict and six bands per file.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2 * (4 + 6)) << o.out;
    const std::string verdict = ", noise (texture reads above";
    const auto first = o.out.find(verdict);
    EXPECT_TRUE(first != std::string::npos && o.out.find(verdict, first + 1) != std::string::npos) << o.out;
    EXPECT_TRUE(o.err.empty()) << o.err;
}

// A file that cannot be read fails the command with its name; no file is a usage error.
TEST(MeasureCommand, RefusesWhatItCannotRead) {
    const fs::path folder = hosttest::scratchFolder("refused");
    const fs::path missing = folder / "missing.png", text = folder / "text.png";
    vek::testing::writeFile(text, "not a picture");
    for (const fs::path& file : {missing, text}) {
        const Outcome o = run("measure " + q(file));
        EXPECT_EQ(o.status, 1) << file;
        EXPECT_NE(o.err.find(file.string()), std::string::npos) << o.err;
    }
    EXPECT_NE(run("measure").status, 0);
}
