// Step 2's variants through Process on Lab working blocks, and the DCT modes' own arithmetic.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "kernel/ops/FastPath.h"
#include "support/WorkingBlock.h"
#include "steps/Step2.h"
#include "steps/Step2Dct.h"
#include "steps/Step2Ops.h"

using namespace opstest;

namespace {

class Step2Test : public LeakCheckedTest {
protected:
    cStep2 step{nullptr, &host, nullptr, nullptr};
};

// A node's view of a tile: 60 x 60 stored, processing rectangle widened by the border of 20.
Block tile(int32_t s = 1) { return makeBlock({0, 60, 0, 60}, {-10, 70, 5, 55}, s); }

TEST_F(Step2Test, Mode104MixesTwoThirdsOfInputLuminanceTruncating) {
    Block src = makeBlock({0, 60, 0, 60}, {10, 50, 10, 50});
    fillRandom(src, 3, 0, 6);
    Block dst = copyOf(src), blurred = copyOf(src);
    step.mode = 104;
    step.Process(src.get(), dst.get());
    src->blur(6.0, blurred.get());
    int32_t seen3 = 0, seen2 = 0;
    for (int32_t y = 10; y < 50; ++y)
        for (int32_t x = 10; x < 50; ++x) {
            const int32_t b = blurred.at(x, y, 0), s = src.at(x, y, 0);
            ASSERT_EQ(dst.at(x, y, 0), (b + 2 * s) / 3);
            ASSERT_EQ(dst.at(x, y, 1), blurred.at(x, y, 1));
            if (s == 0 && b == 3) {
                ++seen3;
                EXPECT_EQ(dst.at(x, y, 0), 1);
            }
            if (s == 0 && b == 2) {
                ++seen2;
                EXPECT_EQ(dst.at(x, y, 0), 0);
            }
        }
    EXPECT_GT(seen3 + seen2, 0);
}

TEST_F(Step2Test, Mode1ImpulseExamples) {
    const int32_t A = 20000;
    struct Case {
        int32_t centre, want;
    } cases[] = {{A, A}, {A + 2000, A + 666}, {A + 500, A + 55}};
    for (const Case& c : cases) {
        Block src = makeBlock({0, 5, 0, 5}, {0, 5, 0, 5});
        for (size_t i = 0; i < src.mem.size(); ++i) src.mem[i] = i % 3 == 0 ? A : 123;
        src.at(2, 2, 0) = c.centre;
        Block dst = copyOf(src);
        step.mode = 1;
        step.Process(src.get(), dst.get());
        EXPECT_EQ(dst.at(2, 2, 0), c.want) << c.centre;
        EXPECT_EQ(dst.at(2, 2, 1), 123);
    }
}

TEST_F(Step2Test, Mode2FlatPlaneRoundsDownTo256) {
    for (int32_t v : {1000, 30000, 65535}) {
        Block src = tile();
        for (size_t i = 0; i < src.mem.size(); ++i) src.mem[i] = i % 3 == 0 ? v : 77;
        Block dst = copyOf(src);
        step.mode = 2;
        step.Process(src.get(), dst.get());
        // Rows 5..54 are the processing rectangle's; the rows above and below keep their input.
        for (int32_t y = 0; y < 60; ++y)
            for (int32_t x = 0; x < 60; ++x) {
                ASSERT_EQ(dst.at(x, y, 0), (y >= 5 && y < 55) ? v / 256 * 256 : v) << x << "," << y;
                ASSERT_EQ(dst.at(x, y, 1), 77);
            }
    }
}

// Modes without a filter copy; so do the wavelet forms (102, 105) at sampling 2.
TEST_F(Step2Test, CopyModesAndNegativeModes) {
    const std::pair<int32_t, int32_t> cases[] = {{8, 1},  {10, 1}, {50, 1},  {99, 1},  {109, 1},
                                                 {5000, 1}, {-1, 1}, {-104, 1}, {102, 2}, {105, 2}};
    for (const auto& [mode, sampling] : cases) {
        Block src = tile(sampling);
        fillRandom(src, 4);
        Block dst = tile(sampling);
        fillRandom(dst, 5);
        step.mode = mode;
        step.Process(src.get(), dst.get());
        EXPECT_EQ(dst.mem, src.mem) << mode;
    }
}

// Every mode at hostile settings is swept through the module by the robustness tests; here the one
// with a known answer: mode 7 with the divisor 0 taken as 1 gives a pixel far from the reference
// colour its L back.
TEST_F(Step2Test, Mode7WithZeroDivisorKeepsFarPixels) {
    step.colourTolerance7 = -3;  // q + 2 == 0
    step.waveletStrength7 = INT32_MAX;
    Block src = makeBlock({0, 8, 0, 8}, {0, 8, 0, 8});
    for (size_t i = 0; i < src.mem.size(); ++i) src.mem[i] = i % 3 == 0 ? 60000 : 2000;
    Block dst = copyOf(src);
    step.mode = 7;
    step.Process(src.get(), dst.get());
    EXPECT_EQ(dst.at(3, 3, 0), 60000);
}

// The split's column taps read rows beyond the covered area; those rows are row-passed first, so
// whatever channel a held there before cannot leak into the result.
TEST_F(Step2Test, SplitLevelIgnoresStaleScratchOutsideCoveredArea) {
    Block a = makeBlock({0, 30, 0, 30}, {8, 20, 8, 20});
    fillRandom(a, 9);
    Block b = copyOf(a);
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 30; ++x)
            if (y < 8 || y > 20) b.at(x, y, 1) = -999999;
    Block outA = copyOf(a), outB = copyOf(a);
    for (int32_t step2x : {1, 4}) {
        step2::splitLevel(step2x, a.get(), outA.get());
        step2::splitLevel(step2x, b.get(), outB.get());
        for (int32_t y = 8; y <= 20; ++y)
            for (int32_t x = 8; x <= 20; ++x) {
                ASSERT_EQ(outA.at(x, y, 0), outB.at(x, y, 0));
                ASSERT_EQ(a.at(x, y, 0), b.at(x, y, 0));
            }
    }
}

// ---------------------------------------------------------------------------------------------------
// Step 2's DCT modes (110, 111): the per-pixel arithmetic of the chroma's guided filter with worked
// values, the thresholds' brightness rule, and properties of the whole mode on working blocks that a
// wrong transform, weight or window grid would break. Fast path against reference, tiles against the
// whole image: tests/fastpaths and tests/e2e (their setting tables).

using Step2DctTest = Step2Test;

// A 3 x 3 window whose chroma is 2 L + 7 (L = 0, 100, .., 800): without eps the line is found exactly
// (slope 2, offset 7 in 1/4096), with eps equal to L's variance the slope halves; a pixel then takes
// the line at its own L.
TEST(Step2DctArithmetic, GuidedLineWorkedValues) {
    const int64_t n = 9, sI = 3600, sII = 2040000, sP = 2 * 3600 + 63, sIP = 2 * sII + 7 * sI;
    const double var = double(n * sII - sI * sI);
    struct Case {
        double nneps;
        int64_t slope, offset;
    } cases[] = {{0.0, 2 * 4096, 9 * 7 * 4096}, {var, 4096, sP * 4096 - 4096 * sI}};
    for (const Case& c : cases) {
        int64_t slope = 0, offset = 0;
        step2::lineOfWindow(n, sI, sII, sP, sIP, c.nneps, slope, offset);
        EXPECT_EQ(slope, c.slope) << c.nneps;
        EXPECT_EQ(offset, c.offset) << c.nneps;
    }
    // One window over the pixel: 2 x 300 + 7; nine equal lines give the same; halves round up, and
    // the result stays within 16 bits.
    EXPECT_EQ(step2::chromaOfLines(1, 2 * 4096, 7 * 4096, 300), 607);
    EXPECT_EQ(step2::chromaOfLines(9, 9 * 2 * 4096, 9 * 9 * 7 * 4096, 300), 607);
    EXPECT_EQ(step2::chromaOfLines(1, 0, 4096 * 10 + 2048, 0), 11);
    EXPECT_EQ(step2::chromaOfLines(1, 0, -4096 * 10 - 2049, 0), 0);
    EXPECT_EQ(step2::chromaOfLines(1, 16 * 4096, 0, 65535), 65535);
    // A flat window (no variance, no eps) has no slope rather than a division by zero.
    int64_t slope = -1, offset = 0;
    step2::lineOfWindow(4, 400, 40000, 80, 8000, 0.0, slope, offset);
    EXPECT_EQ(slope, 0);
    EXPECT_EQ(offset, 4 * 20 * 4096);
}

// The threshold is 2.7 sigma of the level (units of 16 of L) in white, three times that in black,
// never rising with brightness; hostile levels are clamped.
TEST(Step2DctArithmetic, ThresholdsByBrightness) {
    const step2::cDctThresholds t = step2::cDctThresholds::forLevel(55);
    EXPECT_EQ(t.byBand[255], 27 * 16 * 55 / 10);
    EXPECT_NEAR(double(t.byBand[0]) / t.byBand[255], 3.0, 0.01);
    for (size_t b = 1; b < t.byBand.size(); ++b) EXPECT_LE(t.byBand[b], t.byBand[b - 1]) << b;
    EXPECT_EQ(step2::cDctThresholds::forLevel(-5).byBand[0], 0);
    EXPECT_EQ(step2::cDctThresholds::forLevel(INT64_MAX).byBand, step2::cDctThresholds::forLevel(65535).byBand);
}

// What the guide or the shrinkage left out comes back in the share by which its energy stands above
// the noise's: none at or below it, all without noise; rounded to the nearest, halves up; clamped.
TEST(Step2DctArithmetic, ResidualComesBackAboveTheNoise) {
    struct Case {
        int64_t guided, residual, energy, floor;
        int32_t expected;
    } cases[] = {
        {1000, 300, 100, 100, 1000},  {1000, 300, 100, 200, 1000}, {1000, 300, 400, 0, 1300},
        {1000, 300, 400, 200, 1150},  {1000, 301, 400, 200, 1151}, {1000, -301, 400, 200, 850},
        {100, -300, 400, 0, 0},       {65500, 300, 400, 0, 65535}, {1000, 0, 0, 0, 1000},
        {0, 65535, int64_t(81) * 65535 * 65535, 1, 65535}, {65535, -65535, int64_t(81) * 65535 * 65535, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(step2::withResidual(c.guided, c.residual, c.energy, c.floor), c.expected)
            << c.guided << " " << c.residual << " " << c.energy << " " << c.floor;
}

// The frame's pixels of both modes on a block whose frame reaches past the stored pixels (as at an
// image edge), on the reference path and the fast one.
TEST_F(Step2DctTest, ModesKeepFlatPicturesAndTheirLevelZeroKeepsL) {
    for (bool fast : {false, true}) {
        KERNEL::ops::cFastPathScope scope(fast, nullptr);
        for (int32_t mode : {110, 111}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << (fast ? " fast" : " reference"));
            step.mode = mode;
            // Flat in, flat out: every window's weights add up, whatever it keeps.
            Block flat = makeBlock({0, 40, 0, 36}, {-6, 46, 3, 33});
            for (size_t i = 0; i < flat.mem.size(); ++i) flat.mem[i] = i % 3 == 0 ? 30000 : 31000 + int32_t(i % 3);
            Block out = copyOf(flat);
            step.impulseLevel = 55;
            step.Process(flat.get(), out.get());
            EXPECT_EQ(out.mem, flat.mem);
            // Level 0 keeps every coefficient: L comes back within the transform's rounding.
            Block noisy = makeBlock({0, 40, 0, 36}, {-6, 46, 3, 33});
            fillRandom(noisy, 7, 30000, 36000);
            Block back = copyOf(noisy);
            step.impulseLevel = 0;
            step.Process(noisy.get(), back.get());
            int32_t worst = 0;
            for (int32_t y = 0; y < 36; ++y)
                for (int32_t x = 0; x < 40; ++x) worst = std::max(worst, std::abs(back.at(x, y, 0) - noisy.at(x, y, 0)));
            EXPECT_LE(worst, 2);
        }
    }
}

// Noise on a smooth ramp: the level brings L's error well down, and the brightness rule works harder
// in the shadows (same noise, darker ramp, a smaller error left).
TEST_F(Step2DctTest, Mode111ShrinksNoiseMoreInTheShadows) {
    step.mode = 111;
    step.impulseLevel = 60;  // sigma 960 in white
    auto errorLeft = [&](int32_t base) {
        Block clean = makeBlock({0, 64, 0, 64}, {0, 64, 0, 64});
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                clean.at(x, y, 0) = base + 40 * x;
                clean.at(x, y, 1) = clean.at(x, y, 2) = 32767;
            }
        Block noisy = copyOf(clean);
        fillRandom(noisy, 11, -1500, 1500);  // uniform: sigma 866
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x)
                for (int k = 0; k < 3; ++k) noisy.at(x, y, k) += clean.at(x, y, k);
        Block out = copyOf(noisy);
        step.Process(noisy.get(), out.get());
        double in = 0, left = 0;
        for (int32_t y = 8; y < 56; ++y)
            for (int32_t x = 8; x < 56; ++x) {
                in += std::pow(noisy.at(x, y, 0) - clean.at(x, y, 0), 2);
                left += std::pow(out.at(x, y, 0) - clean.at(x, y, 0), 2);
            }
        return std::sqrt(left / in);
    };
    const double bright = errorLeft(60000), dark = errorLeft(3000);
    EXPECT_LT(bright, 0.6);
    EXPECT_LT(dark, bright);
}

// Colour that varies on its own (stripes, L flat) is detail the guide cannot explain: most of it
// stays. Colour noise of the level's size on the same flat L mostly goes. Each in a, then each in b
// with the other kind in a (the two channels share the guide's passes and must not mix).
TEST_F(Step2DctTest, ColourDetailStaysAndColourNoiseGoes) {
    auto stripes = [](int32_t x, int32_t) { return (x / 3) % 2 ? 4000 : -4000; };
    auto noise = [](int32_t, int32_t) { return std::rand() % 6097 - 3048; };  // sigma 1760
    auto none = [](int32_t, int32_t) { return 0; };
    for (int32_t mode : {110, 111}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        step.mode = mode;
        step.impulseLevel = 55;  // chroma sigma 32 x 55 = 1760 in white
        // The share of each chroma channel's deviation from grey left in the block's middle.
        auto kept = [&](auto&& inA, auto&& inB) {
            Block in = makeBlock({0, 96, 0, 96}, {0, 96, 0, 96});
            for (int32_t y = 0; y < 96; ++y)
                for (int32_t x = 0; x < 96; ++x) {
                    in.at(x, y, 0) = 60000;
                    in.at(x, y, 1) = 32767 + inA(x, y);
                    in.at(x, y, 2) = 32767 + inB(x, y);
                }
            Block out = copyOf(in);
            step.Process(in.get(), out.get());
            std::array<double, 2> before{}, after{};
            for (int32_t y = 32; y < 64; ++y)
                for (int32_t x = 32; x < 64; ++x)
                    for (int k = 0; k < 2; ++k) {
                        before[k] += std::pow(in.at(x, y, k + 1) - 32767, 2);
                        after[k] += std::pow(out.at(x, y, k + 1) - 32767, 2);
                    }
            return std::array{before[0] > 0 ? std::sqrt(after[0] / before[0]) : after[0],
                              before[1] > 0 ? std::sqrt(after[1] / before[1]) : after[1]};
        };
        std::srand(5);
        const auto stripesAlone = kept(stripes, none), noiseAlone = kept(noise, none);
        EXPECT_GT(stripesAlone[0], 0.6);
        EXPECT_LT(noiseAlone[0], 0.45);
        EXPECT_EQ(stripesAlone[1], 0.0);  // grey b stays grey
        const auto crossed = kept(noise, stripes);
        EXPECT_LT(crossed[0], 0.45);
        EXPECT_GT(crossed[1], 0.6);
    }
}

}  // namespace
