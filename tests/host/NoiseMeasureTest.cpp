// The noise estimator against pictures whose noise is known.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "noctiva/host/AutoSettings.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/NoiseMeasure.h"
#include "noctiva/host/Stream.h"
#include "TestSupport.h"
#include "support/NoisyImage.h"

using noctiva::host::Image;
using noctiva::host::measureNoise;
using noctiva::host::NoiseMeasurement;
using namespace testsupport;

namespace {

constexpr double kTolerance = 0.15;

// Rounding to the depth's steps adds uniform noise of a twelfth of a step squared.
double withRounding(double sigma, int depth) {
    const double step = depth == 16 ? 255.0 / noctiva::host::kHost16Max : 1.0;
    return std::sqrt(sigma * sigma + step * step / 12);
}

void expectNear(double measured, double truth, const std::string& what) {
    EXPECT_NEAR(measured, truth, kTolerance * truth) << what;
}

struct KnownSigma {
    double sigma;
    int depth;
};

class NoiseMeasureKnownSigma : public ::testing::TestWithParam<KnownSigma> {};

// Overall and in every band with flat blocks, textured halves notwithstanding.
TEST_P(NoiseMeasureKnownSigma, WithinFifteenPercent) {
    const auto [sigma, depth] = GetParam();
    constexpr int w = 640, h = 480;
    const Image image = noisyImage(w, h, depth, texturedSceneOf(w, h), sigma);
    const NoiseMeasurement m = measureNoise(image);
    const double s = withRounding(sigma, depth);
    expectNear(m.luma, lumaSigmaOf(s), "luma");
    expectNear(m.chroma, chromaSigmaOf(s), "chroma");
    expectNear(m.lumaWide, lumaSigmaOf(s), "wide luma");
    expectNear(m.chromaWide, chromaSigmaOf(s), "wide chroma");
    EXPECT_FALSE(noctiva::host::wideReadsTexture(m)) << m.wideSpread;
    int bandsWithSigma = 0;
    for (const auto& band : m.bands) {
        if (band.luma < 0) continue;
        ++bandsWithSigma;
        expectNear(band.luma, lumaSigmaOf(s), "luma of band " + std::to_string(band.lower));
        expectNear(band.chroma, chromaSigmaOf(s), "chroma of band " + std::to_string(band.lower));
    }
    EXPECT_GE(bandsWithSigma, 3);
}

INSTANTIATE_TEST_SUITE_P(Levels, NoiseMeasureKnownSigma,
                         ::testing::Values(KnownSigma{1.5, 8}, KnownSigma{3, 8}, KnownSigma{6, 8}, KnownSigma{12, 8},
                                           KnownSigma{20, 8}, KnownSigma{1.5, 16}, KnownSigma{3, 16},
                                           KnownSigma{6, 16}, KnownSigma{12, 16}, KnownSigma{20, 16}),
                         [](const auto& info) {
                             return "sigma" + std::to_string(int(info.param.sigma * 10)) + "_" +
                                    std::to_string(info.param.depth) + "bit";
                         });

// Clean pictures: a flat one reads exactly zero, a ramp (8-bit steps) and a texture nearly so (the
// texture reads about 0.15 in luma and 0.4 in chroma: its least busy blocks still curve).
TEST(NoiseMeasure, CleanPicturesReadLittle) {
    struct Case {
        const char* name;
        Scene scene;
        double most;
    };
    const Case cases[] = {
        {"flat", [](int, int, double rgb[3]) { rgb[0] = 90, rgb[1] = 120, rgb[2] = 150; }, 0.0},
        {"ramp", [](int x, int y, double rgb[3]) { rgb[0] = rgb[1] = rgb[2] = 20 + 0.2 * x + 0.1 * y; }, 0.3},
        {"texture everywhere",
         [](int x, int y, double rgb[3]) {
             const double v = 128 + 60 * std::sin(0.5 * x + 0.3 * y) * std::sin(0.02 * double(x * y) / 8);
             rgb[0] = v, rgb[1] = 255 - v, rgb[2] = 0.5 * v + 40;
         },
         0.75},
    };
    for (const auto& c : cases)
        for (int depth : {8, 16}) {
            const NoiseMeasurement m = measureNoise(noisyImage(320, 256, depth, c.scene, 0));
            EXPECT_GE(m.luma, 0) << c.name << " " << depth;
            EXPECT_LE(m.luma, c.most) << c.name << " " << depth;
            EXPECT_LE(m.chroma, c.most) << c.name << " " << depth;
        }
}

// Noise that grows in the shadows is read band by band.
TEST(NoiseMeasure, BandsFollowTheShadowNoise) {
    constexpr int w = 512, h = 512;
    const Scene twoLevels = [](int, int y, double rgb[3]) { rgb[0] = rgb[1] = rgb[2] = y < h / 2 ? 40 : 200; };
    const Image image = noisyImage(w, h, 8, twoLevels, 2.0, 3, [](int, int y) { return y < h / 2 ? 4.0 : 1.0; });
    const NoiseMeasurement m = measureNoise(image);
    const auto& dark = m.bands.front();
    const auto& bright = m.bands[std::size_t(200 * m.bands.size() / 255)];
    expectNear(dark.luma, lumaSigmaOf(withRounding(8.0, 8)), "dark");
    expectNear(bright.luma, lumaSigmaOf(withRounding(2.0, 8)), "bright");
    for (const auto& band : m.bands)
        if (&band != &dark && &band != &bright) {
            EXPECT_LT(band.luma, 0) << "no block in band " << band.lower;
        }
}

// A JPEG's 8 x 8 cells each at its own level (and its 4:2:0 chroma in 16 x 16 cells): the steps
// between cells are not noise.
TEST(NoiseMeasure, JpegCellEdgesAreNotNoise) {
    constexpr int w = 512, h = 384;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> offset(-12, 12);
    std::vector<double> luma(std::size_t(w / 8) * (h / 8)), chroma(std::size_t(w / 16) * (h / 16));
    for (auto& v : luma) v = offset(random);
    for (auto& v : chroma) v = offset(random);
    const Scene cells = [&](int x, int y, double rgb[3]) {
        const double l = 120 + luma[std::size_t(y / 8) * (w / 8) + std::size_t(x / 8)];
        const double c = chroma[std::size_t(y / 16) * (w / 16) + std::size_t(x / 16)];
        rgb[0] = l + c, rgb[1] = l, rgb[2] = l - c;
    };
    const NoiseMeasurement m = measureNoise(noisyImage(w, h, 8, cells, 3.0));
    expectNear(m.luma, lumaSigmaOf(withRounding(3.0, 8)), "luma");
    expectNear(m.chroma, chromaSigmaOf(withRounding(3.0, 8)), "chroma");
}

// Sizes around one block: no sigma without a whole block, no read outside the image.
TEST(NoiseMeasure, SizesAroundOneBlock) {
    struct Case {
        int w, h;
        std::size_t blocks;
    };
    for (const Case c : {Case{1, 1, 0}, Case{15, 200, 0}, Case{16, 16, 1}, Case{17, 33, 2}, Case{200, 15, 0},
                         Case{161, 17, 10}}) {
        const NoiseMeasurement m = measureNoise(noisyImage(c.w, c.h, 8, texturedSceneOf(c.w, c.h), 4.0));
        EXPECT_EQ(m.blocksRead, c.blocks) << c.w << "x" << c.h;
        if (c.blocks < 8) {
            EXPECT_LT(m.luma, 0) << "fewer blocks than a sigma needs: " << c.w << "x" << c.h;
        }
    }
}

// Blocks read at most: spread over the picture, and the measurement still holds.
TEST(NoiseMeasure, SampledBlocksStillMeasure) {
    constexpr int w = 1024, h = 768;
    const Image image = noisyImage(w, h, 8, texturedSceneOf(w, h), 5.0);
    const NoiseMeasurement m = measureNoise(image, {6, 500});
    EXPECT_EQ(m.blocksRead, 500u);
    expectNear(m.luma, lumaSigmaOf(withRounding(5.0, 8)), "luma");
    EXPECT_THROW(measureNoise(image, {0, 500}), std::invalid_argument);
    EXPECT_THROW(measureNoise(image, {6, 0}), std::invalid_argument);
}

// Noise of pairs of pixels (each value held over a 2 x 2 square): the wide reading finds its
// deviation, the fine one much less.
TEST(NoiseMeasure, WideReadingSeesBlotches) {
    constexpr int w = 512, h = 384;
    constexpr double sigma = 6.0;
    std::mt19937 random(5);
    std::normal_distribution<double> normal(0.0, sigma);
    std::vector<double> field(std::size_t(w / 2) * (h / 2) * 3);
    for (auto& v : field) v = normal(random);
    const Scene blotchy = [&](int x, int y, double rgb[3]) {
        for (int c = 0; c < 3; ++c) rgb[c] = 120 + field[(std::size_t(y / 2) * (w / 2) + std::size_t(x / 2)) * 3 + std::size_t(c)];
    };
    for (int depth : {8, 16}) {
        const NoiseMeasurement m = measureNoise(noisyImage(w, h, depth, blotchy, 0));
        const double s = withRounding(sigma, depth);
        expectNear(m.lumaWide, lumaSigmaOf(s), "wide luma");
        expectNear(m.chromaWide, chromaSigmaOf(s), "wide chroma");
        EXPECT_LT(m.luma, 0.75 * m.lumaWide);
        EXPECT_LT(m.chroma, 0.75 * m.chromaWide);
        EXPECT_FALSE(noctiva::host::wideReadsTexture(m)) << m.wideSpread;
    }
}

// Texture smooth at the pixel's scale whose strength changes from one 8 x 8 cell to the next
// (blades of grass, gravel): the wide reading takes it for strong noise, the spread between a
// block's cells tells it is not, and auto leaves the picture alone.
TEST(NoiseMeasure, TextureThatDoesNotRepeatIsNotNoise) {
    constexpr int w = 512, h = 384;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> logAmplitude(std::log(4.0), std::log(40.0)), phase(0, 6.2832);
    struct Cell {
        double amplitude, px, py;
    };
    std::vector<Cell> cells(std::size_t(w / 8) * (h / 8));
    for (auto& c : cells) c = {std::exp(logAmplitude(random)), phase(random), phase(random)};
    const Scene blades = [&](int x, int y, double rgb[3]) {
        const Cell& c = cells[std::size_t(y / 8) * (w / 8) + std::size_t(x / 8)];
        const double v = 110 + c.amplitude * std::sin(0.785 * x + c.px) * std::sin(0.785 * y + c.py);
        rgb[0] = 0.95 * v, rgb[1] = v, rgb[2] = 0.9 * v;  // hardly a colour change
    };
    for (int depth : {8, 16}) {
        const NoiseMeasurement m = measureNoise(noisyImage(w, h, depth, blades, 0));
        EXPECT_GT(m.lumaWide, 4.0) << "the wide reading sees the texture, " << depth << "-bit";
        EXPECT_TRUE(noctiva::host::wideReadsTexture(m)) << m.wideSpread;
        EXPECT_LT(noctiva::host::noiseLevel(m), 1.0);
        const noctiva::host::AutoChoice choice = noctiva::host::chooseAuto(m);
        ASSERT_NE(choice.row, nullptr);
        EXPECT_EQ(choice.row, &noctiva::host::autoRows().front()) << "left alone";
    }
}

// --auto's level: the wide reading, the fine one where no flat block gave it, else 0; fine grain
// without colour noise in a colour picture credited up to twice the chroma; each row holds from its
// own level on, exactly.
TEST(AutoSettings, LevelPicksTheRowFromItsThresholdOn) {
    const double texture = std::nextafter(noctiva::host::kTextureSpread, 1.0);
    const struct {
        double luma, chroma, lumaWide, chromaWide, level;
        double spread = 0.3, blotches = -1;
    } readings[] = {
        {0.5, 2.0, 1.5, 1.0, 1.5},   {0.5, 0.2, -1, -1, 0.5},
        {-1, -1, -1, -1, 0.0},       {-1, -1, -1, 4.0, 4.0},
        {3.0, 2.8, 3.1, 2.9, 3.1},     // grain in every channel: as measured
        {4.0, 0.2, 9.0, 0.7, 1.4},     // fine grain, hardly any colour: texture, credited 2 x 0.7
        {1.0, 0.3, 5.0, 1.4, 5.0, noctiva::host::kTextureSpread, 1.1},  // grain spread over pixels (demosaic, JPEG)
        {1.0, 0.3, 5.0, 1.4, 1.4, texture, 1.1},  // the same from luma texture that does not repeat: fine luma
        {4.0, 0.3, 9.0, 0.5, 1.0, texture},      // ... fine grain, hardly any colour: credited 2 x 0.5
        {2.0, 0.0, 5.0, 0.05, 2.0, texture},     // ... in a grey picture: the fine luma
        {4.0, 0.0, 4.5, 0.05, 4.5},    // no colour at all: a grey picture, as measured
        {4.0, -1, 4.5, -1, 4.5}};      // chroma not read: as measured
    for (const auto& r : readings) {
        NoiseMeasurement m;
        m.luma = r.luma, m.chroma = r.chroma, m.lumaWide = r.lumaWide, m.chromaWide = r.chromaWide;
        m.wideSpread = r.spread;
        EXPECT_EQ(noctiva::host::noiseLevel(m), r.level);
        if (r.blotches >= 0) {
            EXPECT_NEAR(noctiva::host::blotchiness(m), r.blotches, 1e-12);
        }
    }
    EXPECT_EQ(noctiva::host::blotchiness(NoiseMeasurement{}), 0.0);  // readings missing
    const noctiva::host::AutoChoice none = noctiva::host::chooseAuto(NoiseMeasurement{});
    EXPECT_TRUE(none.row == nullptr && none.sets.empty()) << "no reading: the module's own settings";
    const auto rows = noctiva::host::autoRows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().fromLevel, 0.0);
    EXPECT_EQ(rows.front().fromBlotches, 0.0);
    EXPECT_EQ(&noctiva::host::autoRowFor(-1.0, -1.0), &rows.front());
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_LT(std::pair(rows[i - 1].fromLevel, rows[i - 1].fromBlotches), std::pair(row.fromLevel, row.fromBlotches));
        EXPECT_EQ(&noctiva::host::autoRowFor(row.fromLevel, row.fromBlotches), &row);
        EXPECT_NE(&noctiva::host::autoRowFor(std::nextafter(row.fromLevel, 0.0), row.fromBlotches), &row);
        if (row.fromBlotches > 0) {
            EXPECT_NE(&noctiva::host::autoRowFor(row.fromLevel, std::nextafter(row.fromBlotches, 0.0)), &row);
        }
    }
    // A measurement on each row's thresholds: that row, and its settings as options.
    for (const noctiva::host::AutoRow& row : rows) {
        NoiseMeasurement m;
        m.luma = 0, m.chroma = 0, m.lumaWide = row.fromLevel, m.chromaWide = row.fromBlotches;
        const noctiva::host::AutoChoice choice = noctiva::host::chooseAuto(m);
        ASSERT_EQ(choice.row, &row);
        EXPECT_EQ(noctiva::host::setOptionsOf(choice).rfind("--set ", 0), 0u) << row.preset;
    }
}

// Every figure of a measurement, each band's too: two measurements are the same to the bit.
auto figures(const NoiseMeasurement& m) {
    std::vector<std::tuple<std::size_t, std::size_t, double, double, double, double>> bands;
    for (const auto& b : m.bands) bands.emplace_back(b.blocks, b.flatBlocks, b.luma, b.chroma, b.lumaWide, b.chromaWide);
    return std::tuple(m.blocksRead, m.luma, m.chroma, m.lumaWide, m.chromaWide, m.wideSpread, bands);
}

// A file measured in one pass over its rows, as before it is streamed, gives the very measurement
// of the image in memory: each decoder, both depths, alpha and grey, heights past the last whole
// strip, blocks in every strip or in a few, and pictures too small for a block.
TEST(NoiseMeasure, StreamedFileMeasuresAsTheImageInMemory) {
    using noctiva::host::FileFormat;
    const auto folder = hosttest::scratchFolder("files");
    const struct {
        const char* name;
        FileFormat format;
        int width, height, depth;
        bool alpha, grey;
        std::size_t maxBlocks;
    } cases[] = {
        {"rgb8.png", FileFormat::Png, 200, 16 * 9 + 7, 8, false, false, 4000},
        {"rgba16.png", FileFormat::Png, 200, 16 * 9 + 7, 16, true, false, 4000},
        {"sparse16.tif", FileFormat::Tiff, 232, 16 * 12 + 15, 16, false, false, 37},
        {"grey8.tif", FileFormat::Tiff, 120, 16 * 7 + 1, 8, false, true, 4000},
        {"rgb8.jpg", FileFormat::Jpeg, 200, 16 * 9 + 7, 8, false, false, 23},
        {"narrow.png", FileFormat::Png, 15, 100, 8, false, false, 4000},
        {"flat.png", FileFormat::Png, 100, 15, 8, false, false, 4000},
    };
    for (const auto& c : cases) {
        Image image = noisyImage(c.width, c.height, c.depth, texturedSceneOf(c.width, c.height), 3.0);
        noctiva::host::LoadedImage source;
        source.grey = c.grey;
        if (c.alpha || c.grey) {
            Image wider(c.width, c.height, c.alpha ? 4 : 3, c.depth);
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x)
                    for (int ch = 0; ch < wider.channels; ++ch)
                        wider.set(x, y, ch, ch == 3 ? std::uint16_t(x * 7 + y) % 200 : image.at(x, y, c.grey ? 0 : ch));
            image = std::move(wider);
        }
        const auto path = folder / c.name;
        noctiva::host::saveImage(path, image, c.format, &source);
        const noctiva::host::NoiseMeasureOptions options{6, c.maxBlocks};
        const auto file = noctiva::host::StreamedFile::open(path);
        ASSERT_TRUE(file) << c.name;
        const NoiseMeasurement streamed = measureNoise(*file, options);
        const NoiseMeasurement whole = measureNoise(noctiva::host::loadImage(path).image, options);
        EXPECT_EQ(figures(streamed), figures(whole)) << c.name;
        EXPECT_EQ(whole.blocksRead, std::min(c.maxBlocks, std::size_t(c.width / 16) * std::size_t(c.height / 16))) << c.name;
    }
}

}  // namespace
