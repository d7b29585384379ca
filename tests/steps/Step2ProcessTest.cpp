// Step 2's variants through Process on Lab working blocks.
#include <gtest/gtest.h>

#include "support/WorkingBlock.h"
#include "steps/Step2.h"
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

}  // namespace
