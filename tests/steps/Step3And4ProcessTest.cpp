// Step 3: the tabulated colour examples of modes 1 to 4, the pixel walk at sampling 2
// and inside a partial rectangle, and mode 5's toned grain at worked values for every selector.
// Step 4: the tabulated examples of levels, sine curves and graduated levels; the zero divisors of
// the levels; and modes 4 and 5 (grain, points, tone curves) against the rule with the same draws.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>

#include "steps/Step3.h"
#include "steps/Step4.h"
#include "steps/StepTestSupport.h"

using namespace steptest;
using KERNEL::cRect;

namespace {

class Step3Test : public StepTest {
protected:
    cStep3 step{nullptr, &host, nullptr, nullptr};
};

constexpr Pixel3 kGrey{32768, 32768, 32768};
constexpr Pixel3 kBlack{0, 0, 0};
constexpr Pixel3 kWhite{65535, 65535, 65535};
constexpr Pixel3 kRamp{10000, 20000, 30000};
Pixel3 grey(int32_t v) { return {v, v, v}; }

class Step4Test : public StepTest {
protected:
    // The same random picture through two steps; true when they agree everywhere.
    void expectSameOutput(cStep4& a, cStep4& b, uint32_t seed) {
        Image img(16, 12, 0, 40);
        img.fillRandom(seed);
        auto src = img.block();
        auto outA = runStep(a, src.get());
        auto outB = runStep(b, src.get());
        expectSamePixels(*outA, *outB);
    }
};

}  // namespace

TEST_F(Step3Test, TabulatedExamples) {
    struct Case {
        const char* what;
        int32_t mode;
        std::function<void(cStep3&)> set;
        Pixel3 in, out;
    };
    const auto none = [](cStep3&) {};
    const Case cases[] = {
        {"grade, grey", 1, none, kGrey, {33549, 32782, 32547}},
        {"grade 100, grey", 1, [](cStep3& s) { s.gradeMix = 100; }, kGrey, {36676, 32842, 31663}},
        {"grade, white", 1, none, kWhite, kWhite},
        {"grade, black", 1, none, kBlack, {45, 0, 0}},
        {"grade 0", 1, [](cStep3& s) { s.gradeMix = 0; }, kRamp, kRamp},
        {"warm 200", 2, [](cStep3& s) { s.warmthPercent = 200; }, kGrey, {40448, 33792, 24064}},
        {"saturation 0", 2, [](cStep3& s) { s.saturationPercent = 0; }, kRamp, {20000, 20000, 20000}},
        {"saturation 200", 2, [](cStep3& s) { s.saturationPercent = 200; }, kRamp, {0, 20000, 40000}},
        {"saturation defaults", 2, none, kRamp, kRamp},
        {"shift 3, grey", 3, none, kGrey, {41968, 37968, 23968}},
        {"shift 3, black", 3, none, kBlack, {2921, 1651, 0}},
        {"shift 3, white", 3, none, kWhite, {65535, 65535, 62693}},
        {"shift 4, grey", 4, none, kGrey, {23568, 27568, 41568}},
        {"shift 3, strength 0", 3, [](cStep3& s) { s.shiftStrength3 = 0; }, kRamp, kRamp},
        // Products far beyond 32 bits saturate into the clamp instead of wrapping.
        {"shift 3, strength max", 3, [](cStep3& s) { s.shiftStrength3 = kMax; }, kGrey, {65535, 65535, 0}},
        {"shift 4, strength min", 4, [](cStep3& s) { s.shiftStrength4 = kMin; }, kGrey, {65535, 65535, 0}},
        {"shift 3, level max", 3, [](cStep3& s) { s.shiftLevelB3 = kMax; }, kBlack, {2921, 1651, 65535}},
        {"saturation max", 2, [](cStep3& s) { s.saturationPercent = kMax; }, kRamp, {0, 20000, 65535}},
        {"warm min", 2, [](cStep3& s) { s.warmthPercent = kMin; }, kGrey, {0, 0, 65535}},
        // An unclamped grade that leaves the int range is held at its end.
        {"grade max", 1, [](cStep3& s) { s.gradeMix = kMax; }, kGrey, {kMax, 1589170666, kMin}},
        {"grade min, extremes", 1, [](cStep3& s) { s.gradeMix = kMin; }, {kMax, 0, 65535}, {kMax, 0, kMax}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cStep3 fresh{nullptr, &host, nullptr, nullptr};
        fresh.mode = c.mode;
        c.set(fresh);
        EXPECT_EQ(runFlat(fresh, c.in), c.out);
    }
}

// At sampling 2 the walk steps two image pixels, i.e. one stored pixel; pixels outside the
// processing rectangle keep the copied input.
TEST_F(Step3Test, WalkCoversExactlyTheProcessingRectangle) {
    step.mode = 3;
    struct Case {
        int32_t sampling;
        cRect inner;
        int32_t c0, c1, r0, r1;  // stored columns and rows expected to change
    };
    const Case cases[] = {{2, {4, 12, 2, 10}, 2, 6, 1, 5}, {1, {3, 9, 2, 5}, 3, 9, 2, 5}, {2, {6, 6, 0, 16}, 0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sampling " << c.sampling);
        Image img(16, 16, 0, 0, c.sampling);
        img.fill(32768, 32768, 32768);
        auto src = img.block(c.inner);
        auto dst = runStep(step, src.get());
        for (int32_t r = 0; r < img.rows(); ++r)
            for (int32_t col = 0; col < img.columns(); ++col) {
                const bool inside = col >= c.c0 && col < c.c1 && r >= c.r0 && r < c.r1;
                const Pixel3 want = inside ? Pixel3{41968, 37968, 23968} : kGrey;
                ASSERT_EQ(storedPixel(*dst, col, r), want) << col << "," << r;
            }
    }
}

// Inputs chosen from the draws the step will make, so that sample + grain lands on a chosen value:
// the toning parabola's peak (index 512: 500 times the amount), index 100 (176.239013671875 times the
// amount, truncated toward zero), the ends (no toning), beyond white and the ends of the int range
// (clamped). Each selector's amounts at tone amounts of 70, worked out by hand: weights (20, 10, -20),
// (20, -24, 26), (-20, 24, -26), (-20, -10, 20) times 70 / 100, truncated; other selectors tone nothing.
TEST_F(Step3Test, GrainLandsOnChosenTableEntries) {
    struct Case {
        int32_t selector;
        Pixel3 peak, at100;
    };
    const Case cases[] = {
        {0, {7000, 3500, -7000}, {2467, 1233, -2467}},   {1, {7000, -8000, 9000}, {2467, -2819, 3172}},
        {2, {-7000, 8000, -9000}, {-2467, 2819, -3172}}, {3, {-7000, -3500, 7000}, {-2467, -1233, 2467}},
        {-1, {0, 0, 0}, {0, 0, 0}},                      {4, {0, 0, 0}, {0, 0, 0}},
        {kMin, {0, 0, 0}, {0, 0, 0}},                    {kMax, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        struct Target {
            Pixel3 value, out;
            bool drawn = true;  // false: the input itself, whatever the draw adds
        };
        Pixel3 peak, at100;
        for (size_t k = 0; k < 3; ++k) peak[k] = 32768 + c.peak[k], at100[k] = 6400 + c.at100[k];
        const Target targets[] = {
            {{32768, 32768, 32768}, peak},         {{6400, 6400, 6400}, at100},
            {{0, 0, 0}, {0, 0, 0}},                {{65535, 65535, 65535}, {65535, 65535, 65535}},
            {{1, 1, 1}, {1, 1, 1}},  // entry 0 is 0
            {{65600, 70000, 66000}, {65535, 65535, 65535}},
            {{kMax, kMin, kMax}, {65535, 0, 65535}, false},
        };
        step.mode = 5;
        step.toneSelector = c.selector;
        step.toneAmount0 = step.toneAmount1 = step.toneAmount2 = step.toneAmount3 = 70;
        const unsigned seed = 4242;
        const int32_t n = int32_t(std::size(targets));
        Image img(n, 1);
        std::srand(seed);
        for (int32_t i = 0; i < n; ++i)
            for (size_t k = 0; k < 3; ++k) {
                const int32_t draw = std::rand() % 256;
                img.at(i, 0)[k] = targets[i].drawn ? targets[i].value[k] - draw : targets[i].value[k];
            }
        std::srand(seed);
        auto src = img.block();
        auto dst = runStep(step, src.get());
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(pixelAt(*dst, i, 0), targets[i].out) << "target " << i;
    }
}

TEST_F(Step4Test, TabulatedExamples) {
    struct Case {
        const char* what;
        int32_t mode;
        std::function<void(cStep4&)> set;
        int32_t row;
        Pixel3 in, out;
        cRect filter = {0, 100, 0, 100};
    };
    const auto none = [](cStep4&) {};
    const auto levels1 = [](int32_t b, int32_t w) { return [b, w](cStep4& s) { s.blackLevel1 = b, s.whiteLevel1 = w; }; };
    const auto curve2 = [](cStep4& s) { s.curveStrength2 = 10; };
    const auto gradient = [](int32_t g, int32_t c) { return [g, c](cStep4& s) { s.gradientLevel3 = g, s.curveStrength3 = c; }; };
    const Case cases[] = {
        {"levels 40/40", 1, levels1(40, 40), 0, grey(32768), grey(32928)},
        {"levels 40/0", 1, levels1(40, 0), 0, kRamp, {5883, 16303, 26723}},
        {"levels default", 1, none, 0, kRamp, kRamp},
        {"curve 10, 16384", 2, curve2, 0, grey(16384), grey(15785)},
        {"curve 10, 49152", 2, curve2, 0, grey(49152), grey(49751)},
        {"curve 10, 32768", 2, curve2, 0, grey(32768), grey(32768)},
        {"curve 10, ramp", 2, curve2, 0, kRamp, {9443, 19458, 29536}},
        {"gradient 40, row 0", 3, gradient(40, 0), 0, grey(32768), grey(26784)},
        {"gradient 40, row 50", 3, gradient(40, 0), 50, grey(32768), grey(32928)},
        {"gradient 40, row 100", 3, gradient(40, 0), 100, grey(32768), grey(38816)},
        {"gradient 40, row 0, ramp", 3, gradient(40, 0), 0, kRamp, {0, 11659, 28655}},
        {"inverted curve 10", 3, gradient(0, 10), 0, grey(16384), grey(16983)},
        // Rows are graded by image coordinate, not by distance from the rectangle's top.
        {"gradient 40, row 50, rect from 50", 3, gradient(40, 0), 50, grey(32768), grey(32928), {0, 100, 50, 150}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cStep4 step{nullptr, &host, nullptr, nullptr};
        step.mode = c.mode;
        c.set(step);
        host.filterRect = c.filter;
        EXPECT_EQ(runFlat(step, c.in, c.row), c.out);
    }
}

// Black level on the white level leaves the levels no span; they are left out (the identity) and
// the rest of the mode still applies. Each case: mode, settings on both steps, settings that leave
// no span, and whether the flat step has no host (so no filter rectangle).
TEST_F(Step4Test, LevelsWithoutSpanAreLeftOut) {
    struct Case {
        const char* what;
        int32_t mode;
        std::function<void(cStep4&)> both, flat;
        cRect filter = {0, 100, 0, 100};
        bool hostless = false;
    };
    std::vector<Case> cases;
    const auto curve = [](cStep4& s) { s.curveStrength2 = s.curveStrength3 = 10; };
    for (auto [black, white] : {std::pair{512, 0}, {0, 512}, {256, 256}, {300, 212}, {513, 1}}) {
        cases.push_back({"levels 1", 1, [](cStep4&) {}, [=](cStep4& s) { s.blackLevel1 = black; s.whiteLevel1 = white; }});
        cases.push_back({"levels 2", 2, curve, [=](cStep4& s) { s.blackLevel2 = black; s.whiteLevel2 = white; }});
    }
    cases.push_back({"gradient 256", 3, curve, [](cStep4& s) { s.gradientLevel3 = 256; }});
    cases.push_back({"rectangle of height 0", 3, [](cStep4&) {}, [](cStep4& s) { s.gradientLevel3 = 40; }, {0, 100, 40, 40}});
    cases.push_back({"no host", 3, [](cStep4&) {}, [](cStep4& s) { s.gradientLevel3 = 40; }, {0, 100, 0, 100}, true});
    uint32_t seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " seed " << seed);
        host.filterRect = c.filter;
        cStep4 identity{nullptr, &host, nullptr, nullptr}, flat{nullptr, c.hostless ? nullptr : &host, nullptr, nullptr};
        identity.mode = flat.mode = c.mode;
        c.both(identity);
        c.both(flat);
        c.flat(flat);
        expectSameOutput(flat, identity, seed++);
    }
}

// Modes 4 and 5 against the rule, draw for draw, with the black point K and the factor F worked out
// by hand from the parameters. The tone curve's values are TonesAtWorkedIndices'; here the tone
// added to a sample must have its amount's sign, reach at most 500 times the amount, and vanish
// where the amount is 0.
TEST_F(Step4Test, GrainPointsAndTonesMatchTheRule) {
    struct Case {
        const char* what;
        int32_t mode;
        std::function<void(cStep4&)> set;
        int64_t K, F, a[3];
    };
    const auto none = [](cStep4&) {};
    const Case cases[] = {
        {"lift (defaults)", 4, none, 0, 103, {16, 16, 16}},
        {"darken 50", 4, [](cStep4& s) { s.toneSelector4 = 1; }, 2500, 103, {-10, -12, -13}},
        {"lift 0", 4, [](cStep4& s) { s.liftAmount4 = 0; }, 0, 100, {0, 0, 0}},
        {"mode 4, other selector", 4, [](cStep4& s) { s.toneSelector4 = 7; s.toneRed5 = 100; }, 0, 100, {37, 25, 12}},
        {"mode 5 defaults", 5, none, 0, 100, {0, 0, 0}},
        {"red 100", 5, [](cStep4& s) { s.toneRed5 = 100; }, 0, 100, {37, 25, 12}},
        {"points 20/80", 5, [](cStep4& s) { s.blackPoint5 = 20; s.whitePoint5 = 80; }, 5000, 124, {0, 0, 0}},
        // a1 truncates toward zero, a0 and a2 are floored.
        {"red 0, blue 49", 5, [](cStep4& s) { s.toneRed5 = 0; s.toneBlue5 = 49; }, 0, 100, {-38, -25, -13}},
        {"steep points", 5, [](cStep4& s) { s.blackPoint5 = 1; s.whitePoint5 = -63; }, 250, 77100, {0, 0, 0}},
        {"black beyond white", 5, [](cStep4& s) { s.blackPoint5 = 300; }, 75000, -692, {0, 0, 0}},
        {"white point min", 5, [](cStep4& s) { s.whitePoint5 = kMin; }, 0, 0, {0, 0, 0}},
        {"black point max", 5, [](cStep4& s) { s.blackPoint5 = kMax; }, 536870911750, 0, {0, 0, 0}},
        {"tone max", 5, [](cStep4& s) { s.toneRed5 = s.toneBlue5 = kMax; }, 0, 100,
         {2147483597, 2147483597, 2147483597}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cStep4 step{nullptr, &host, nullptr, nullptr};
        step.mode = c.mode;
        c.set(step);
        Image img(19, 13);
        img.fillRandom(31, -500, 66000);
        img.at(0, 0)[0] = kMax;
        img.at(0, 0)[1] = kMin;
        img.at(1, 0)[2] = 65535;
        const unsigned seed = 1234;
        std::srand(seed);
        auto src = img.block();
        auto dst = runStep(step, src.get());

        std::srand(seed);
        for (int32_t y = 0; y < 13; ++y)
            for (int32_t x = 0; x < 19; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int64_t n = std::rand() % 256;
                    const int64_t p = ((img.at(x, y)[k] + n - c.K) * c.F) / 100;
                    const int64_t got = pixelAt(*dst, x, y)[k];
                    if (p < 1 || p > 65534 || c.a[k] == 0) {
                        ASSERT_EQ(got, p < 0 ? 0 : (p > 65535 ? 65535 : p)) << x << "," << y << "," << k;
                        continue;
                    }
                    ASSERT_GE(got, 0);
                    ASSERT_LE(got, 65535);
                    if (got == 0 || got == 65535) continue;  // clamped: the tone is not seen whole
                    const int64_t t = got - p;
                    const int64_t bound = 500 * (c.a[k] < 0 ? -c.a[k] : c.a[k]);
                    ASSERT_TRUE(c.a[k] > 0 ? (t >= 0 && t <= bound) : (t <= 0 && t >= -bound))
                        << x << "," << y << "," << k << ": tone " << t;
                }
    }
}

// The tone curve at indices worked out by hand (red 100: amounts 37, 25, 12). The index is the
// sample after grain and points, shifted right by 6; each sample is set so that, with its draw
// added, it lands on 64 * index exactly. The curve is 500 * (1 - x^2) * amount, truncated, with
// x = (index - 512) / 512: 500 in the middle, 375 half-way out, 500 * 1023 / 262144 = 1.95...
// one step from either end.
TEST_F(Step4Test, TonesAtWorkedIndices) {
    const int32_t indices[] = {1, 256, 512, 768, 1023};
    const Pixel3 expected[] = {
        {64 + 72, 64 + 48, 64 + 23},
        {16384 + 13875, 16384 + 9375, 16384 + 4500},
        {32768 + 18500, 32768 + 12500, 32768 + 6000},
        {49152 + 13875, 49152 + 9375, 49152 + 4500},
        {65535, 65472 + 48, 65472 + 23},  // red runs past the top and is clamped
    };
    const unsigned seed = 99;
    std::srand(seed);
    Image img(5, 1);
    for (int32_t x = 0; x < 5; ++x)
        for (int k = 0; k < 3; ++k) img.at(x, 0)[k] = 64 * indices[x] - std::rand() % 256;
    cStep4 step{nullptr, &host, nullptr, nullptr};
    step.mode = 5;
    step.toneRed5 = 100;
    std::srand(seed);
    auto src = img.block();
    auto dst = runStep(step, src.get());
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(pixelAt(*dst, x, 0), expected[x]) << "index " << indices[x];
}
