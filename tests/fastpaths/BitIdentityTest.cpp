// The fused default-chain path and the worker threads must not change one output bit: every run is
// compared pixel for pixel with the same run through the chain's blocks (NOCTIVA_DEBUG=reference, one
// thread), over sizes that hit the tile and border edges, selections at odd offsets, 8 and 16
// bits, with and without alpha.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/OneTile.h"
#include "lib/TestFiles.h"
#include "noctiva/host/Session.h"
#include "support/NoctivaModule.h"

using namespace noctiva::host;

namespace {

using testsupport::noctivaModule;

// Smooth ramps, a hard-edged block and noise, so that blur, clamping and edges all show.
Image testImage(int w, int h, int channels, int depth, unsigned seed) {
    Image image(w, h, channels, depth);
    std::mt19937 random(seed);
    const int maxv = image.maxValue();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                int v = (x * (c + 1) * 37 + y * 23) % (maxv + 1);
                if (x > w / 3 && x < w / 2 && y > h / 4) v = c == 1 ? maxv : 0;  // saturated block
                const int noise = int(random() % 64) - 32;
                v = std::clamp(v + noise * (depth == 16 ? 128 : 1), 0, maxv);
                if (random() % 97 == 0) v = random() % 2 ? maxv : 0;  // impulses, extremes
                image.set(x, y, c, std::uint16_t(v));
            }
    return image;
}

Image run(const Image& input, const RunOptions& options, bool reference, const std::string& threads) {
    vek::testing::ScopedEnv ref("NOCTIVA_DEBUG", reference ? "reference" : std::getenv("NOCTIVA_DEBUG"));
    vek::testing::ScopedEnv thr("NOCTIVA_THREADS", threads.c_str());
    Image image = input;
    // The fast paths on pattern-filled fresh buffers, the reference on untouched ones: a path that
    // reads storage it has not written differs.
    RunOptions o = options;
    o.poisonBuffers = !reference;
    const RunResult r = runFilter(noctivaModule().entry(), image, o);
    EXPECT_TRUE(r.ok()) << r.message();
    return image;
}

// First differing sample, for a readable failure.
std::string firstDifference(const Image& a, const Image& b) {
    if (a.width != b.width || a.height != b.height) return "sizes differ";
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < a.channels; ++c)
                if (a.at(x, y, c) != b.at(x, y, c))
                    return "(" + std::to_string(x) + "," + std::to_string(y) + ") channel " + std::to_string(c) + ": " +
                           std::to_string(a.at(x, y, c)) + " vs " + std::to_string(b.at(x, y, c));
    return "none";
}

struct Shape {
    int width, height, channels, depth;
    std::optional<Selection> selection;
};

std::string name(const Shape& s) {
    std::string n = std::to_string(s.width) + "x" + std::to_string(s.height) + "_c" + std::to_string(s.channels) + "_d" +
                    std::to_string(s.depth);
    if (s.selection)
        n += "_sel" + std::to_string(s.selection->x) + "_" + std::to_string(s.selection->y) + "_" +
             std::to_string(s.selection->width) + "x" + std::to_string(s.selection->height);
    return n;
}

RunOptions optionsFor(const Shape& s, const std::string& par1) {
    RunOptions options;
    options.selection = s.selection;
    options.failOnLeak = true;
    if (!par1.empty()) options.par1 = par1;
    return options;
}

// The reference once, then the fast path at 1, 2, 3 and 7 threads against it; the reference back.
Image expectLikeReference(const Image& input, const RunOptions& options, const std::string& what) {
    const Image reference = run(input, options, true, "1");
    for (const char* threads : {"1", "2", "3", "7"})
        EXPECT_EQ(firstDifference(run(input, options, false, threads), reference), "none")
            << what << ", " << threads << " threads, settings " << options.par1.value_or("");
    return reference;
}

// Runs every settings text on the shape.
void expectIdentity(const Shape& s, const std::vector<std::string>& settings) {
    const Image input = testImage(s.width, s.height, s.channels, s.depth, 7);
    for (const std::string& par1 : settings) {
        const Image reference = expectLikeReference(input, optionsFor(s, par1), name(s));
        EXPECT_NE(firstDifference(reference, input), "none") << "the chain changes a noisy image";
    }
}

class DefaultChainIdentity : public ::testing::TestWithParam<Shape> {};

TEST_P(DefaultChainIdentity, FusedPathAndThreadsMatchTheReferenceChain) {
    // The default settings, and step 2's modes 100 (the same blur, L mixed half and half, repeated
    // differently on the clamped edge positions), 101 (a narrower box, another mix), 107 (the
    // narrower box, a and b held near the input's) and 108 (a 41-pixel box reaching past the tile's
    // margin, every channel held, a wider border).
    expectIdentity(GetParam(), {std::string(), testsupport::settingsWith({{50, 100}}), testsupport::settingsWith({{50, 101}}),
                                testsupport::settingsWith({{50, 107}}), testsupport::settingsWith({{50, 108}})});
}

// Step 1 working ahead of the blur modes: its output block reaches step 2's border around the core
// and reads its own margin beyond that, so tile edges, clamped frames and selections show any
// geometry slip. Modes 1, 2 (chroma medians of their own radii), 3 (its widest median preset, and
// the preset with the grid pass), 4 and 105 (grid smoothing), the chroma-strong preset, the held
// mixes, and steps 3 and 4 on the core.
class StepOneBeforeTheBlur : public ::testing::TestWithParam<Shape> {};

TEST_P(StepOneBeforeTheBlur, MatchesTheReferenceChain) {
    std::vector<std::string> settings;
    for (int step2 : {104, 100})
        for (const std::map<int, std::int32_t>& step1 :
             std::vector<std::map<int, std::int32_t>>{{{57, 1}}, {{57, 2}}, {{57, 3}, {56, 3}}, {{57, 3}, {56, 4}}, {{57, 4}}, {{57, 105}}}) {
            std::map<int, std::int32_t> values = step1;
            values[50] = step2;
            settings.push_back(testsupport::settingsWith(values));
        }
    settings.push_back(testsupport::settingsWith({{57, 1}, {51, 6}, {50, 100}}));           // chroma-strong
    settings.push_back(testsupport::settingsWith({{57, 1}, {51, 6}, {50, 100}, {33, 2}}));  // and a grade
    settings.push_back(testsupport::settingsWith({{57, 4}, {50, 104}, {14, 3}, {5, 60}, {6, 120}}));
    // The grid at its extreme strengths ahead of the narrower box.
    settings.push_back(testsupport::settingsWith({{57, 105}, {54, 1}, {50, 101}}));
    settings.push_back(testsupport::settingsWith({{57, 4}, {54, 100000}, {55, 7}, {50, 104}}));
    // The held mixes read the input's a and b, here step 1's medians.
    settings.push_back(testsupport::settingsWith({{57, 2}, {50, 107}}));
    settings.push_back(testsupport::settingsWith({{57, 1}, {50, 108}, {33, 3}}));
    expectIdentity(GetParam(), settings);
}

// The grid modes' speck pass lifts a lone white pixel on light grey past 65535 in L; the fused
// path keeps 16 bits, so such tiles go on from step 1 through the chain's stages. Specks in the
// top-left corner only: one run has tiles of both kinds, and each must match the reference.
Image speckledImage(int w, int h, int channels, int depth) {
    Image image(w, h, channels, depth);
    std::mt19937 random(3);
    const int maxv = image.maxValue();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool speck = x < 150 && y < 150 && x % 8 == 3 && y % 8 == 4;
            for (int c = 0; c < channels; ++c) {
                const int grey = maxv * 216 / 255 + int(random() % 13) - 6;
                image.set(x, y, c, std::uint16_t(speck ? maxv : std::clamp(grey, 0, maxv)));
            }
        }
    return image;
}

// Tiles of one run, and how many of them the chain's blocks did (the module's stage file).
std::pair<int, int> tileCounts(const Image& input, const RunOptions& options) {
    vek::testing::TempDir dir;
    const std::string path = (dir / "stages.txt").string();
    {
        vek::testing::ScopedEnv stages("NOCTIVA_DEBUG", ("stage-times=" + path).c_str());
        run(input, options, false, "2");
    }
    std::istringstream words(vek::testing::readFile(path));
    std::string word;
    int tiles = -1, chain = -1;
    while (words >> word) {
        if (word == "tiles") words >> tiles;
        if (word == "chainTiles") words >> chain;
    }
    return {tiles, chain};
}

TEST(GridModesBeforeTheBlur, TilesWhoseLabLeavesSixteenBitsFallBackToTheChain) {
    const Shape shapes[] = {Shape{457, 461, 3, 8, {}}, Shape{451, 260, 4, 16, {}}, Shape{330, 270, 3, 8, Selection{3, 2, 320, 261}}};
    const std::vector<std::map<int, std::int32_t>> settings = {
        {{57, 4}}, {{57, 105}, {50, 100}}, {{57, 3}, {56, 4}, {50, 108}}, {{57, 4}, {50, 107}, {33, 3}}};
    for (const Shape& s : shapes) {
        const Image input = speckledImage(s.width, s.height, s.channels, s.depth);
        for (const auto& values : settings) {
            const RunOptions options = optionsFor(s, testsupport::settingsWith(values));
            const auto [tiles, chain] = tileCounts(input, options);
            EXPECT_GT(chain, 0) << name(s) << ": no tile left 16 bits, settings " << *options.par1;
            EXPECT_LT(chain, tiles) << name(s) << ": no tile took the fused path, settings " << *options.par1;
            expectLikeReference(input, options, name(s));
        }
    }
}

const auto kShapes = ::testing::Values(
    Shape{1, 1, 3, 8, {}}, Shape{2, 7, 3, 8, {}}, Shape{9, 8, 3, 16, {}}, Shape{37, 19, 4, 8, {}}, Shape{250, 250, 3, 8, {}},
    Shape{251, 263, 3, 16, {}}, Shape{451, 260, 4, 16, {}}, Shape{457, 461, 3, 8, {}},
    Shape{300, 200, 3, 8, Selection{3, 5, 271, 180}}, Shape{520, 470, 3, 16, Selection{1, 7, 453, 301}},
    Shape{64, 300, 4, 8, Selection{13, 11, 41, 277}},
    // Column chunks with a remainder, lines shorter than the blur, one row, rows around the vector
    // mix's block of eight pixels.
    Shape{216, 31, 3, 8, {}}, Shape{13, 613, 3, 8, {}}, Shape{701, 3, 4, 16, {}}, Shape{401, 1, 3, 8, {}},
    Shape{8, 9, 3, 8, {}}, Shape{10, 5, 3, 8, {}}, Shape{11, 6, 3, 8, {}}, Shape{11, 6, 3, 16, {}},
    Shape{333, 517, 4, 16, Selection{5, 9, 317, 499}}, Shape{471, 452, 4, 8, Selection{199, 201, 251, 249}});

std::string shapeName(const ::testing::TestParamInfo<Shape>& info) { return name(info.param); }

INSTANTIATE_TEST_SUITE_P(Shapes, DefaultChainIdentity, kShapes, shapeName);
INSTANTIATE_TEST_SUITE_P(Shapes, StepOneBeforeTheBlur, kShapes, shapeName);

// Every other setting runs the chain's blocks, whose operations take their fast paths and share the
// pool: each deterministic mode of every step (alone or beside step 2's default), the presets, and
// the radii at the switches between the histogram methods and at the clamp, against the reference
// (NOCTIVA_DEBUG=reference, one thread) on odd sizes and offsets, 8 and 16 bits, 1, 2, 3 and 7 threads.
// The grain modes draw from the time-seeded rand() and are compared at the step level
// (StepFastPathTest).
struct Setting {
    std::string name;
    std::map<int, std::int32_t> values;  // parameter number -> value, the rest at the defaults
};

std::vector<Setting> everySetting() {
    std::vector<Setting> all;
    auto add = [&](std::string name, std::map<int, std::int32_t> values) { all.push_back({std::move(name), std::move(values)}); };
    for (int m : {1, 2, 4, 7, 100, 105}) add("step1_mode" + std::to_string(m), {{57, m}});
    for (int p : {0, 1, 2, 3, 4, 5}) add("step1_mode3_preset" + std::to_string(p), {{57, 3}, {56, p}});
    // Radii on both sides of the median's lane widths (225 and 65535 samples) and of the narrow
    // 16-bit windows (radius 15).
    for (int r : {3, 8, 9, 15, 16, 127, 128, 150}) add("step1_mode1_radius" + std::to_string(r), {{57, 1}, {51, r}});
    // Radii at the switches between the histogram methods, a limit of 0, the grid at extreme strengths.
    for (int r : {1, 2, 6, 7}) add("step1_mode4_radius" + std::to_string(r), {{57, 4}, {55, r}});
    add("step1_mode2_limit0", {{57, 2}, {53, 100}});
    add("step1_mode105_strength3", {{57, 105}, {54, 3}});
    // Step 1 ahead of step 2's chain modes, or of none: step 1 runs in place on the tile's Lab block
    // and the stages after it take that block.
    add("step1_mode4_step2_mode1", {{57, 4}, {50, 1}});
    add("step1_mode1_step2_mode3", {{57, 1}, {50, 3}});
    add("step1_mode105_step2_mode102", {{57, 105}, {50, 102}});
    add("step1_mode2_step2_off", {{57, 2}, {50, 0}});
    add("step1_mode105_step2_off_step3_mode1", {{57, 105}, {50, 0}, {33, 1}});
    for (int m : {0, 1, 2, 3, 4, 5, 6, 7, 8, 100, 101, 102, 103, 105, 106, 107, 108, 110, 111, 112})
        add("step2_mode" + std::to_string(m), {{50, m}});
    // The DCT modes' band split at a strong level (windows keeping only their mean), at none, and
    // behind step 1's medians.
    for (int level : {0, 400}) add("step2_mode110_level" + std::to_string(level), {{50, 110}, {34, level}});
    add("step1_mode2_step2_mode111", {{57, 2}, {50, 111}});
    for (int r : {2, 3, 4, 7, 8, 40}) add("step2_mode2_radius" + std::to_string(r), {{50, 2}, {36, r}});
    for (int p : {1, 3, 4, 7, 10}) add("step2_mode3_preset" + std::to_string(p), {{50, 3}, {38, p}});
    for (int p : {3, 5, 6}) add("step2_mode6_preset" + std::to_string(p), {{50, 6}, {43, p}});
    for (int p : {0, 1, 2, 3}) add("step2_mode9_preset" + std::to_string(p), {{50, 9}, {49, p}});
    add("step2_mode7_strong", {{50, 7}, {45, 300}, {44, 20}});
    add("step2_mode4_strong", {{50, 4}, {40, 0}, {39, 40}});
    add("step2_mode5_edges", {{50, 5}, {41, 3}, {42, 33}});
    for (int m : {1, 2, 3, 4, 6}) add("step3_mode" + std::to_string(m), {{33, m}});
    for (int m : {1, 2, 3, 6}) add("step4_mode" + std::to_string(m), {{14, m}});
    add("step4_mode1_levels", {{14, 1}, {0, 40}, {1, 40}});
    // The sine curve's table: a real strength, levels that push the curve's argument out of the
    // table's range at both ends, and a strength whose values do not fit the table.
    add("step4_mode2_curve", {{14, 2}, {2, 90}, {3, 30}, {4, 20}});
    add("step4_mode2_curve_wide", {{14, 2}, {2, -70}, {3, -300}, {4, 200}});
    add("step4_mode2_curve_huge", {{14, 2}, {2, 2000000000}});
    add("step4_mode3_curve", {{14, 3}, {5, 60}, {6, 120}});
    add("step4_mode3_curve_wide", {{14, 3}, {5, -400}, {6, -55}});
    add("step2_mode100_step4_mode2", {{50, 100}, {14, 2}, {2, 60}});
    add("step2_mode101_step3_mode3", {{50, 101}, {33, 3}});
    // Step 3's grade overshoots the sample range before step 4 reads it.
    add("step3_mode1_step4_mode2", {{33, 1}, {14, 2}, {2, 45}});
    // The command's presets but the grain one.
    add("preset_chroma_strong", {{57, 1}, {51, 6}, {50, 100}});
    add("preset_impulse", {{50, 1}});
    add("preset_rank", {{50, 3}, {38, 3}});
    add("preset_wavelet", {{50, 102}});
    add("preset_grade_without_grain", {{33, 2}, {16, 120}, {17, 115}});
    return all;
}

class EverySetting : public ::testing::TestWithParam<Setting> {};

TEST_P(EverySetting, FastPathsAndThreadsMatchTheReference) {
    // The last two shapes have tiles with their whole margins all round: there the conversions to Lab
    // and back go in place and row by row with the conversions in and out.
    const Shape shapes[] = {Shape{157, 93, 3, 8, Selection{3, 5, 149, 83}}, Shape{211, 203, 4, 16, {}},
                            Shape{37, 251, 3, 16, Selection{1, 2, 33, 247}}, Shape{457, 461, 3, 8, {}},
                            Shape{461, 457, 4, 16, {}}};
    unsigned seed = 11;
    for (const Shape& s : shapes)
        expectLikeReference(testImage(s.width, s.height, s.channels, s.depth, seed++),
                            optionsFor(s, testsupport::settingsWith(GetParam().values)), name(s));
}

// Grain beside the default blur takes the fused path; its draws from rand() must come in the
// reference's order. The whole image is one tile, so a seed set before the run fixes every draw.
class GrainBesideTheBlur : public ::testing::TestWithParam<Setting> {};

TEST_P(GrainBesideTheBlur, DrawsInTheReferenceOrder) {
    const std::string text = testsupport::settingsWith(GetParam().values);
    // Small ones draw on one thread; from about 7000 pixels the pool shares the computing while the
    // calling thread draws.
    const Shape shapes[] = {Shape{83, 61, 3, 8, Selection{2, 3, 77, 55}}, Shape{70, 45, 4, 16, {}},
                            Shape{157, 93, 3, 8, Selection{3, 5, 149, 83}}, Shape{211, 203, 4, 16, {}}};
    unsigned seed = 5;
    for (const Shape& s : shapes) {
        const Image input = testImage(s.width, s.height, s.channels, s.depth, seed++);
        auto once = [&](bool reference, const char* threads) {
            vek::testing::ScopedEnv ref("NOCTIVA_DEBUG", reference ? "reference" : nullptr);
            vek::testing::ScopedEnv thr("NOCTIVA_THREADS", threads);
            std::srand(4242);
            Image out = e2etest::wholeImageAsOneTile(input, text, s.selection);
            return std::make_pair(out, std::rand());
        };
        const auto reference = once(true, "1");
        ASSERT_NE(firstDifference(reference.first, input), "none");
        for (const char* threads : {"1", "2", "3", "7"}) {
            const auto fast = once(false, threads);
            EXPECT_EQ(firstDifference(fast.first, reference.first), "none") << name(s) << ", " << threads << " threads";
            EXPECT_EQ(fast.second, reference.second) << name(s) << ": draws taken, " << threads << " threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grain, GrainBesideTheBlur,
    ::testing::Values(Setting{"step3_mode5", {{33, 5}, {28, 1}}}, Setting{"step4_mode5", {{14, 5}}},
                      Setting{"step4_mode4_darken", {{14, 4}, {11, 1}}},
                      // Both steps draw: step 3 over the whole core before step 4 begins.
                      Setting{"step3_mode5_step4_mode4", {{33, 5}, {14, 4}}},
                      Setting{"grade_grain", {{33, 2}, {14, 5}}},
                      Setting{"step2_mode101_step4_mode5", {{50, 101}, {14, 5}}}),
    [](const ::testing::TestParamInfo<Setting>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Modes, EverySetting, ::testing::ValuesIn(everySetting()),
                         [](const ::testing::TestParamInfo<Setting>& info) { return info.param.name; });

}  // namespace
