// The grain modes draw from rand() per pixel in a fixed order; the fast paths and the worker pool
// must leave that order alone: with the same seed, the step's output and the generator's state
// afterwards are those of the reference at every thread count. Steps 1 and 2 on their fast paths
// give the general path's stored pixels, inside the frame and out, over frames that leave the block,
// start off the 8 x 8 grid or are one pixel thin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/Step3.h"
#include "steps/Step4.h"
#include "steps/StepTestSupport.h"
#include "support/FastAgainstGeneral.h"

using namespace steptest;
using testsupport::expectFastLikeGeneral;

namespace {

// A step in one mode with its settings.
struct StepCase {
    std::string name;
    std::function<std::unique_ptr<KERNEL::cPipe>(KERNEL::cHost*)> make;
};

template <class Step, class Set>
StepCase stepCase(std::string name, int32_t mode, Set set) {
    return {std::move(name), [mode, set](KERNEL::cHost* host) {
                auto step = std::make_unique<Step>(nullptr, host, nullptr, nullptr);
                step->mode = mode;
                set(*step);
                return std::unique_ptr<KERNEL::cPipe>(std::move(step));
            }};
}

// Mode `mode` with one field at `value`, named after it.
template <class Step>
StepCase fieldCase(const std::string& name, int32_t mode, int32_t Step::*field, int32_t value) {
    return stepCase<Step>(name + " " + std::to_string(value), mode, [field, value](Step& s) { s.*field = value; });
}

std::string describe(const KERNEL::cRect& r) {
    return "x " + std::to_string(r.x0) + ".." + std::to_string(r.x1) + " y " + std::to_string(r.y0) + ".." +
           std::to_string(r.y1);
}

std::vector<StepCase> grainCases() {
    std::vector<StepCase> all;
    for (int32_t selector : {0, 1, 2, 3, 7})
        all.push_back(stepCase<cStep3>("step 3 mode 5 selector " + std::to_string(selector), 5,
                                       [selector](cStep3& s) { s.toneSelector = selector, s.toneAmount2 = 90; }));
    // Points and a toning that push samples past both ends; points whose product leaves 32 bits; a
    // black point above the white one (a negative factor); a span of 35 (a factor of 187242: only
    // samples near the black point stay in 32 bits).
    for (int32_t mode : {4, 5})
        for (int32_t selector : {0, 1, 2})
            for (auto [black, white] : {std::pair{4, 96}, {90000, 96}, {300, 96}, {262, 100}})
                all.push_back(stepCase<cStep4>(
                    "step 4 mode " + std::to_string(mode) + " selector " + std::to_string(selector) + " black " +
                        std::to_string(black) + " white " + std::to_string(white),
                    mode, [=](cStep4& s) { s.toneSelector4 = selector, s.blackPoint5 = black, s.whitePoint5 = white, s.toneRed5 = 65; }));
    return all;
}

// Blocks whose rows are shorter than a band, a band long or longer, with a last band cut short,
// sampled, and frames that clamp at every side (a revisited position draws again).
struct GrainShape {
    std::string name;
    int32_t width, height, x, y, sampling;
    KERNEL::cRect outer, inner;  // outer empty: the whole image
    int32_t lo = -300, hi = 65800;  // samples, a little past the range by default
};

const GrainShape kGrainShapes[] = {
    {"inside", 61, 47, 3, 5, 1, {3, 64, 5, 52}, {4, 60, 7, 50}},
    {"leaving every side", 61, 47, 3, 5, 1, {3, 64, 5, 52}, {-2, 69, 1, 57}},
    {"leaving left and top", 61, 47, 3, 5, 1, {3, 64, 5, 52}, {-2, 40, 1, 30}},
    {"leaving right and bottom", 61, 47, 3, 5, 1, {3, 64, 5, 52}, {20, 70, 30, 60}},
    {"one row", 61, 47, 3, 5, 1, {3, 64, 5, 52}, {9, 58, 21, 22}},
    {"one column", 61, 47, 3, 5, 1, {3, 64, 5, 52}, {30, 31, 6, 50}},
    {"bands with a short last one", 301, 61, 0, 0, 1, {}, {0, 301, 0, 61}},
    {"rows longer than a band", 2101, 4, 0, 0, 1, {}, {0, 2101, 0, 4}},
    // One row per band: the revisits of the top row must stay in order on one thread.
    {"long rows leaving top and bottom", 2101, 6, 0, 0, 1, {0, 2101, 0, 6}, {0, 2101, -3, 9}},
    {"sampling 2", 62, 48, 0, 0, 2, {}, {1, 61, 3, 47}},
    // Large enough to share: clamped columns and rows while the others compute.
    {"shared, leaving every side", 301, 70, 0, 0, 1, {0, 301, 0, 70}, {-5, 310, -4, 75}},
    // Samples anywhere in 32 bits: sums and products that would leave the range.
    {"extreme samples", 61, 47, 0, 0, 1, {}, {0, 61, 0, 47}, kMin, kMax},
    // Around the edge of what the 32-bit lanes take (+-2^20), mostly inside.
    {"samples near +-2^20", 301, 61, 0, 0, 1, {}, {0, 301, 0, 61}, -(1 << 20) - 40, (1 << 20) + 40},
    {"samples within +-2^21", 301, 61, 0, 0, 1, {}, {0, 301, 0, 61}, -(1 << 21), 1 << 21},
};

class GrainOrder : public StepTest {
protected:
    // Output samples and the next draw after the step, from the same seed; in place, the step
    // writes its source.
    std::pair<std::vector<int32_t>, int> runOnce(const StepCase& c, const GrainShape& shape, bool inPlace,
                                                 bool fast, KERNEL::cWorkerPool* pool) {
        Image img(shape.width, shape.height, shape.x, shape.y, shape.sampling);
        img.fillRandom(17, shape.lo, shape.hi);
        auto src = shape.outer.x1 > shape.outer.x0 ? img.block(shape.outer, shape.inner) : img.block(shape.inner);
        auto step = c.make(&host);
        KERNEL::ops::cFastPathScope scope(fast, pool);
        std::srand(12345);
        BlockPtr out;
        KERNEL::cPixelBlock* dst = src.get();
        if (inPlace)
            step->Process(src.get(), src.get());
        else
            dst = (out = runStep(*step, src.get())).get();
        const int next = std::rand();
        return {storedSamples(*dst), next};
    }
    // Every case on every shape, out of place and in place, on the fast paths without a pool (0
    // threads) and with pools of the given sizes: the reference's samples and draws.
    void expectLikeReference(const std::vector<StepCase>& cases, std::initializer_list<int> threadCounts) {
        for (const StepCase& c : cases)
            for (const GrainShape& shape : kGrainShapes)
                for (bool inPlace : {false, true}) {
                    const std::string where = c.name + ", " + shape.name + (inPlace ? ", in place" : "");
                    // The samples, then the next draw.
                    expectFastLikeGeneral(
                        [&](bool fast, KERNEL::cWorkerPool* pool) { return runOnce(c, shape, inPlace, fast, pool); },
                        where, threadCounts);
                }
    }
};

TEST_F(GrainOrder, StepsThreeAndFourDrawInTheReferenceOrder) { expectLikeReference(grainCases(), {0, 1, 2, 3, 7}); }

// Step 3's grade and saturation take packed rows in 32-bit lanes where their settings allow; the
// rows must match the 64-bit pixel rule, including at the limits of what the lanes take and past
// them. Saturation: 1023 with no bias, 1024, 1023 with a bias, and 2000 (a product of the widest
// pixels leaves 32 bits). Grade: a mix of +-1000, just past it, 3000 (whose products leave 32 bits on samples near
// 2^20) and one far past.
TEST_F(GrainOrder, ColourPassesInLanesMatchThePixelRule) {
    std::vector<StepCase> cases;
    const std::pair<int32_t, int32_t> settings[] = {{100, 100}, {120, 115}, {0, 100},    {-300, 40},
                                                    {1023, 100}, {1024, 100}, {1023, 0}, {-1023, 300},
                                                    {2000, 100}, {-2000, 100}};
    for (auto [saturation, warmth] : settings)
        cases.push_back(stepCase<cStep3>(
            "step 3 mode 2 saturation " + std::to_string(saturation) + " warmth " + std::to_string(warmth), 2,
            [saturation, warmth](cStep3& s) { s.saturationPercent = saturation, s.warmthPercent = warmth; }));
    for (int32_t mix : {20, 100, 1000, -1000, 1001, -3000, 2000000000})
        cases.push_back(fieldCase<cStep3>("step 3 mode 1 mix", 1, &cStep3::gradeMix, mix));
    expectLikeReference(cases, {1, 2});
}

// Photograph-like Lab: L ramps with mild noise (the grid rule's thresholds see both sides), steps
// at odd places, chroma spread around neutral, a few impulses and samples just outside 0..65535.
void fillLab(Image& img, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> noise(-700, 700), pick(0, 99);
    for (int32_t r = 0; r < img.rows(); ++r)
        for (int32_t c = 0; c < img.columns(); ++c) {
            int32_t* p = img.stored(c, r);
            p[0] = 12000 + 300 * c + 180 * r + noise(rng) + ((c / 5 + r / 7) % 3 == 0 ? 2600 : 0);
            p[1] = 32767 + 9 * noise(rng) / 2;
            p[2] = 32767 + 3 * noise(rng);
            const int32_t k = pick(rng);
            if (k == 0) p[0] += 3000;
            if (k == 1) p[1] = -1;
            if (k == 2) p[2] = 65600;
        }
}

struct Frame {
    KERNEL::cRect outer, inner;
};
// Inside, off the grid; leaving the block on every side; touching it; one row; one column.
const Frame kFrames[] = {{{3, 64, 5, 52}, {4, 60, 7, 50}},
                         {{3, 64, 5, 52}, {-2, 69, 1, 57}},
                         {{3, 64, 5, 52}, {3, 64, 5, 52}},
                         {{3, 64, 5, 52}, {9, 58, 21, 22}},
                         {{3, 64, 5, 52}, {30, 31, 6, 50}},
                         // The block's last stored column starts a grid cell, the frame runs on a
                         // cell past it: two cells' clamped edges land on one column.
                         {{3, 57, 5, 52}, {10, 74, 7, 50}}};

std::vector<StepCase> fastStepCases() {
    std::vector<StepCase> all;
    auto keep = [](auto&) {};
    for (int32_t m : {1, 2, 3, 4, 5, 105, 110, -3})
        all.push_back(stepCase<cStep1>("step 1 mode " + std::to_string(m), m, keep));
    for (int32_t p : {1, 2, 3, 4, 7}) all.push_back(fieldCase<cStep1>("step 1 mode 3 preset", 3, &cStep1::preset3, p));
    for (int32_t r : {0, 1, 3, 8, 9, 40, 150, 1000})
        all.push_back(fieldCase<cStep1>("step 1 mode 4 radius", 4, &cStep1::medianRadius4, r));
    for (int32_t v : {0, 100, 130}) all.push_back(fieldCase<cStep1>("step 1 mode 2 limit", 2, &cStep1::chromaLimitPercent, v));
    for (int32_t e : {1, 7, 100000}) all.push_back(fieldCase<cStep1>("step 1 mode 105 strength", 105, &cStep1::edgeStrength, e));
    // The wavelet forms: 106 mixes straight into dst on the fast path.
    for (int32_t m : {4, 5, 7, 102, 103, 105, 106})
        all.push_back(stepCase<cStep2>("step 2 mode " + std::to_string(m), m, keep));
    for (int32_t p : {0, 1, 2, 3, 4}) all.push_back(fieldCase<cStep2>("step 2 mode 9 preset", 9, &cStep2::preset9, p));
    all.push_back(stepCase<cStep2>("step 2 mode 4 strong", 4, [](cStep2& s) { s.smoothStrength4 = 0, s.smoothThreshold4 = 40; }));
    all.push_back(stepCase<cStep2>("step 2 mode 5 edges", 5, [](cStep2& s) { s.edgeLimit5 = 3, s.lumaKeepPercent5 = 33; }));
    return all;
}

class StepFastPaths : public StepTest {
protected:
    std::vector<int32_t> runOnce(const StepCase& c, const Frame& f, bool fast, KERNEL::cWorkerPool* pool,
                                 const std::function<void(Image&)>& fill = [](Image& img) { fillLab(img, 29); },
                                 int32_t width = 61, int32_t height = 47) {
        Image img(width, height, 3, 5);
        fill(img);
        auto src = img.block(f.outer, f.inner);
        auto step = c.make(&host);
        KERNEL::ops::cFastPathScope scope(fast, pool);
        return storedSamples(*runStep(*step, src.get()));
    }
};

TEST_F(StepFastPaths, MatchTheGeneralPathAtEveryThreadCount) {
    for (const StepCase& c : fastStepCases())
        for (const Frame& f : kFrames) {
            const std::string where = c.name + ", frame " + describe(f.inner);
            expectFastLikeGeneral([&](bool fast, KERNEL::cWorkerPool* pool) { return runOnce(c, f, fast, pool); }, where);
        }
}

// A chroma frame narrower than the frame (the chain's, ahead of the fused blur): L as over the
// whole frame, a and b as a median over the chroma frame on its stored pixels, and the output's a
// and b (the input's, in a clone) everywhere else. Chroma frames off the grid, leaving the block,
// one row thin and empty.
TEST_F(StepFastPaths, StepOneFiltersChromaOnlyInsideItsChromaFrame) {
    const KERNEL::cRect chromaFrames[] = {{7, 55, 10, 44}, {-2, 40, 1, 30}, {9, 58, 21, 22}, {20, 20, 8, 30}};
    for (int32_t mode : {2, 4})
        for (const Frame& f : {kFrames[0], kFrames[1]})
            for (const KERNEL::cRect& chroma : chromaFrames) {
                const StepCase c = stepCase<cStep1>("step 1 mode " + std::to_string(mode), mode, [](cStep1&) {});
                Image img(61, 47, 3, 5);
                fillLab(img, 41);
                auto run = [&](const KERNEL::cRect& frame, const KERNEL::cRect* chromaFrame, bool fast,
                               KERNEL::cWorkerPool* pool) {
                    auto src = img.block(f.outer, frame);
                    auto step = c.make(&host);
                    static_cast<cStep1&>(*step).SetChromaFrame(chromaFrame);
                    KERNEL::ops::cFastPathScope scope(fast, pool);
                    return runStep(*step, src.get());
                };
                KERNEL::cRect inside = chroma;  // the chroma frame held to the frame
                inside.x0 = std::max(chroma.x0, f.inner.x0), inside.x1 = std::min(chroma.x1, f.inner.x1);
                inside.y0 = std::max(chroma.y0, f.inner.y0), inside.y1 = std::min(chroma.y1, f.inner.y1);
                const auto whole = run(f.inner, nullptr, false, nullptr);
                const auto medians = run(inside, nullptr, false, nullptr);
                const auto input = img.block(f.outer, f.inner);
                auto stored = [&](int32_t v, int32_t lo, int32_t count) { return std::clamp(v - lo, 0, count - 1); };
                const bool some = inside.x0 < inside.x1 && inside.y0 < inside.y1;
                const int32_t c0 = stored(inside.x0, f.outer.x0, whole->storedColumns());
                const int32_t c1 = stored(inside.x1 - 1, f.outer.x0, whole->storedColumns());
                const int32_t r0 = stored(inside.y0, f.outer.y0, whole->storedRows());
                const int32_t r1 = stored(inside.y1 - 1, f.outer.y0, whole->storedRows());
                std::vector<int32_t> expected;
                for (int32_t r = 0; r < whole->storedRows(); ++r)
                    for (int32_t col = 0; col < whole->storedColumns(); ++col) {
                        const bool in = some && col >= c0 && col <= c1 && r >= r0 && r <= r1;
                        const auto chromaOf = storedPixel(in ? *medians : *input, col, r);
                        expected.insert(expected.end(), {storedPixel(*whole, col, r)[0], chromaOf[1], chromaOf[2]});
                    }
                for (int threads : {1, 2, 3}) {
                    KERNEL::cWorkerPool pool(threads);
                    EXPECT_EQ(storedSamples(*run(f.inner, &chroma, true, &pool)), expected)
                        << c.name << ", chroma " << describe(chroma) << ", frame " << describe(f.inner) << ", "
                        << threads << " threads";
                }
            }
}

// Step 1's merge and grid passes over tiles large enough for the pool to share their rows, with
// frames that start left of and above the image's origin (cells anchored at 0 begin after a
// negative edge), and samples the 32-bit arithmetic must not take: anywhere in 32 bits (the
// unlimited median of mode 1 among them), and past 2^28.
TEST_F(StepFastPaths, StepOneMatchesOnWideTilesAndWideSamples) {
    const Frame frames[] = {{{3, 214, 5, 162}, {34, 183, 36, 131}},  // a tile's core and border
                            {{3, 214, 5, 162}, {-30, 240, -27, 190}},
                            {{3, 214, 5, 162}, {-5, 203, -13, 150}}};
    const std::pair<const char*, std::function<void(Image&)>> fills[] = {
        {"photo-like", [](Image& img) { fillLab(img, 31); }},
        {"any 32-bit", [](Image& img) { img.fillRandom(5, kMin, kMax); }},
        {"past 2^28", [](Image& img) {
             // Nine times these leaves 32 bits.
             fillLab(img, 37);
             for (int32_t r = 0; r < img.rows(); ++r)
                 for (int32_t c = 0; c < img.columns() / 2; ++c) img.stored(c, r)[0] += 300000000;
         }}};
    std::vector<StepCase> cases;
    for (int32_t strength : {1, 100, 100000})
        cases.push_back(fieldCase<cStep1>("step 1 mode 105 strength", 105, &cStep1::edgeStrength, strength));
    cases.push_back(fieldCase<cStep1>("step 1 mode 3 preset", 3, &cStep1::preset3, 4));
    cases.push_back(stepCase<cStep1>("step 1 mode 1", 1, [](cStep1&) {}));
    cases.push_back(fieldCase<cStep1>("step 1 mode 2 limit", 2, &cStep1::chromaLimitPercent, -2000000000));
    for (const StepCase& c : cases)
        for (const Frame& f : frames)
            for (const auto& [fillName, fill] : fills) {
                const std::string where = c.name + ", " + fillName + ", frame " + describe(f.inner);
                expectFastLikeGeneral(
                    [&](bool fast, KERNEL::cWorkerPool* pool) { return runOnce(c, f, fast, pool, fill, 211, 157); }, where,
                    {1, 2, 7});
            }
}

}  // namespace
