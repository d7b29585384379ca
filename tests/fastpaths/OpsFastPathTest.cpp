// The operations' fast paths against their general code, sample for sample: the same call once with
// the fast paths off (the reference) and once on, alone and with pools of 2, 3 and 7 threads, over
// frames at odd offsets and sizes, frames that leave the stored rectangle, margins, radii on both
// sides of the column-histogram switch and up to the clamp, every bin depth, and samples outside
// 0..65535.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/FastAgainstGeneral.h"
#include "support/WorkingBlock.h"
#include "kernel/Lab.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/fast/HistogramFast.h"
#include "steps/Step2.h"
#include "steps/Step2Ops.h"
#include "steps/fast/WaveletFast.h"

namespace opstest {
namespace {

struct Geometry {
    cRect outer, inner;
    cMargin margin;
};

// Inside, touching the edges, leaving them on each side, a single column or row, odd sizes.
const Geometry kGeometries[] = {
    {{0, 37, 0, 29}, {5, 30, 4, 25}, {0, 0}},
    {{3, 44, -7, 26}, {3, 44, -7, 26}, {0, 0}},
    {{10, 51, 20, 53}, {4, 58, 17, 60}, {0, 0}},
    {{0, 23, 0, 31}, {9, 10, 2, 29}, {2, 3}},
    {{-5, 26, 1, 20}, {-3, 24, 10, 11}, {1, 0}},
    {{0, 61, 0, 47}, {20, 41, 15, 32}, {20, 15}},
};

// Runs op(recv, dst) on copies of the same input with the fast paths off and on (1, 2, 3, 7
// threads) and expects identical destinations, margins restored.
void expectSame(const Geometry& g, uint32_t seed, const std::string& what,
                const std::function<void(cPixelBlock*, cPixelBlock*, cMargin)>& op, int outOfRange = 0,
                int32_t spread = 0) {
    // 0: samples in 0..65535; 1: just outside; 2: far outside, where 32-bit products would overflow;
    // 3: anywhere in int32, where differences would.
    Block in = makeBlock(g.outer, g.inner);
    const int32_t wide = outOfRange == 3 ? INT32_MAX : (outOfRange == 2 ? 1 << 30 : 70000);
    if (spread > 0)  // chroma-like: a narrow band around neutral, across a bin and segment edge
        fillRandom(in, seed, 32767 - spread, 32767 + spread);
    else
        fillRandom(in, seed, outOfRange ? -wide : 0, outOfRange ? wide : 65535);
    // Flat patches and a hard edge, so that equal bins and long runs show.
    for (int32_t row = 0; row < in.rows; ++row)
        for (int32_t col = 0; col < in.cols / 3; ++col)
            if (row % 7 < 4) in.at(col, row, 0) = in.at(col, row, 1) = 20000 + 256 * (row % 3);
    Block start = makeBlock(g.outer, g.inner);
    fillRandom(start, seed + 1);
    auto run = [&](bool fast, KERNEL::cWorkerPool* pool) {
        Block src = copyOf(in);
        Block dst = copyOf(start);
        KERNEL::ops::cFastPathScope scope(fast, pool);
        op(src.get(), dst.get(), g.margin);
        EXPECT_EQ(src->innerRect, g.inner) << what;
        EXPECT_EQ(src.mem, in.mem) << what << ": the receiver changed";
        return dst.mem;
    };
    testsupport::expectFastLikeGeneral(run, what);
}

// The parts streamed one after the other, for failure messages.
template <class... Parts>
std::string text(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

std::string describe(const Geometry& g) {
    return text("outer ", g.outer.x0, "..", g.outer.x1, " x ", g.outer.y0, "..", g.outer.y1, " inner ", g.inner.x0, "..",
                g.inner.x1, " x ", g.inner.y0, "..", g.inner.y1);
}

// body(geometry, case, seed) for every case on every geometry, each with a seed of its own.
template <class Cases, class Body>
void onEveryGeometry(const Cases& cases, uint32_t seed, const Body& body) {
    for (const Geometry& g : kGeometries)
        for (const auto& c : cases) body(g, c, seed++);
}

// The median when no ranks are given (high 0), else the rank range filter.
void histogramFilter(cPixelBlock* s, int32_t radius, int32_t threshold, int32_t high, int32_t low, int32_t channel,
                     int32_t bits, cPixelBlock* d, cMargin m = {}) {
    if (high == 0)
        s->medianFilter(radius, threshold, channel, bits, d, m);
    else
        s->rankRangeFilter(radius, threshold, high, low, channel, bits, d, m);
}

// Three or five levels with the thresholds t.
void waveletShrink(cPixelBlock* s, cPixelBlock* d, int levels, const int32_t* t, int32_t view) {
    if (levels == 3)
        step2::waveletShrink3(s, d, t[0], t[1], t[2], view);
    else
        step2::waveletShrink5(s, d, t[0], t[1], t[2], t[3], t[4], view);
}

class FastPaths : public LeakCheckedTest {};

// Step 2's modes with plain-pointer interiors, clamped reads at and beyond the stored edges (the last
// write to a clamped pixel winning, as in the cursor walk), against the general path.
// Impulse filter (mode 1): a threshold every spread passes (each neighbour decides), with and without
// an offset; flat surroundings only, the defaults' kind; one no spread passes; samples outside
// 0..65535, far enough for 32-bit sums to overflow; an offset beyond 32 bits.
// Texture blend (mode 4) and layered smoothing (mode 9): budget cells inside the block and across its
// edges, samples whose blend products or budget steps leave 32 bits.
// Light blur with its edge-preserving L mix (mode 5): percentages inside and outside 0..100, limits
// that every or no difference passes.
TEST_F(FastPaths, Step2ModesMatchTheCursorWalk) {
    struct Case {
        std::string name;
        std::function<void(cStep2&)> set;
        int outOfRange;
    };
    std::vector<Case> cases;
    for (auto [flatness, level, range] : {std::tuple{-2000, 40, 0}, {-2000, 0, 0}, {0, 40, 0}, {20, 8, 0}, {200, 0, 0},
                                          {0, 40, 1}, {-2000, -400, 1}, {-2000, 40, 2}, {0, 40, 2},
                                          {-2000, -2000000000, 0}, {-2000, 2000000000, 1}})
        cases.push_back({"impulse flatness " + std::to_string(flatness) + " level " + std::to_string(level),
                         [=](cStep2& s) { s.mode = 1, s.impulseFlatness = flatness, s.impulseLevel = level; }, range});
    for (int range : {0, 1, 2, 3})
        for (auto [mode, strength, preset] : {std::tuple{4, 50, 0}, {4, 0, 0}, {9, 0, 0}, {9, 0, 1}})
            cases.push_back({text("mode ", mode, " strength ", strength, " preset ", preset, " range ", range),
                             [=](cStep2& s) { s.mode = mode, s.smoothStrength4 = strength, s.preset9 = preset; }, range});
    for (auto [limit, keep] : {std::pair{15, 70}, {3, 33}, {0, 100}, {-8, 0}, {4000000, 150}, {15, -20}})
        for (int range : {0, 2})
            cases.push_back({text("mode 5 limit ", limit, " keep ", keep, " range ", range),
                             [=](cStep2& s) { s.mode = 5, s.edgeLimit5 = limit, s.lumaKeepPercent5 = keep; }, range});
    onEveryGeometry(cases, 31, [](const Geometry& g, const Case& c, uint32_t k) {
        expectSame(
            g, k, c.name + " " + describe(g),
            [&](cPixelBlock* recv, cPixelBlock* dst, cMargin) {
                cStep2 step(nullptr, nullptr, nullptr, nullptr);
                c.set(step);
                step.Process(recv, dst);
            },
            c.outOfRange);
    });
}

// The median (no ranks given) and the rank range filter.
TEST_F(FastPaths, HistogramFiltersMatchTheGeneralWalk) {
    struct Case {
        int32_t radius, threshold, a, b, channel, bits;
    };
    const Case cases[] = {{1, 0, 0, 0, 0, 8},   {1, 23, 0, 0, 0, 8},  {2, 255, 0, 0, 1, 8}, {3, 5, 0, 0, 2, 6},
                          {6, 255, 0, 0, 1, 8}, {7, 40, 0, 0, 0, 9},  {8, 255, 0, 0, 2, 8}, {9, 3, 0, 0, 1, 7},
                          {13, 255, 0, 0, 0, 9}, {40, 100, 0, 0, 0, 8}, {150, 255, 0, 0, 1, 8}, {400, 255, 0, 0, 2, 6},
                          // Median byte counts up to the largest window they hold (225 samples), every bin depth.
                          {4, 7, 0, 0, 0, 8},   {5, 255, 0, 0, 1, 7}, {7, 23, 0, 0, 0, 8}, {7, 255, 0, 0, 2, 6},
                          // 7 x 7: the byte network at 8 bits, the slide at 9; 5 x 5 on 16-bit lanes.
                          {3, 12, 0, 0, 0, 8},  {3, 12, 0, 0, 1, 9},  {2, 30, 0, 0, 2, 9},
                          // Rank range: the presets' rows, ranks out of the window (held to it), the mask mode.
                          {1, 15, 9, 2, 0, 8},    {1, 120, 8, 3, 0, 8},  {2, 10, 25, 4, 0, 8},
                          {3, 16, 42, 9, 0, 8},   {4, 15, 61, 22, 0, 8}, {4, 255, 75, 7, 0, 8},
                          {3, 15, 45, 6, -3, 8},  {3, 15, 44, 7, -4, 8}, {1, 10, 100, -5, 1, 9},
                          {8, 30, 200, 50, 2, 7}, {12, 15, 500, 20, -10, 8}, {150, 255, 9, 2, 0, 6},
                          {6, 20, 100, 60, 0, 8}, {7, 15, 200, 10, 1, 9}, {40, 255, 6000, 600, -20, 8},
                          // The mask form on every kernel (it tracks only the two ranks): ranks
                          // given low first, at the window's ends, and other bin widths.
                          {1, 15, 2, 9, -1, 8},   {2, 15, 23, 4, -2, 9},  {2, 5, 25, 1, -40, 6},
                          {4, 15, 75, 7, -3, 7},  {5, 15, 3, 100, -6, 8}, {6, 15, 160, 9, -2, 8},
                          // Byte counts: ranks past 128 (the signed compare's bias), the window's
                          // first and last rank, the largest window they hold.
                          {7, 20, 200, 130, 0, 8}, {7, 15, 225, 1, -5, 8}, {5, 40, 121, 1, 1, 6},
                          {6, 255, 129, 128, 2, 7},
                          // Mask ranks merged from the columns' ends: eight deep on either side (the
                          // lists' longest) and nine (the counts again), groups of 4 + 1 to 8 + 4 + 1.
                          {2, 15, 18, 8, -3, 8},  {5, 15, 113, 9, -2, 7}, {6, 15, 162, 8, -5, 6},
                          {3, 15, 2, 48, -1, 8},  {4, 15, 73, 3, -2, 8},
                          // The networks' every rank: the layered smoothing's second pass, 5 x 5 on
                          // 16-bit lanes, 7 x 7 near the middle.
                          {2, 5, 23, 4, 0, 8},    {2, 10, 24, 5, 2, 9},  {3, 40, 30, 20, 1, 8}};
    onEveryGeometry(cases, 1, [](const Geometry& g, const Case& c, uint32_t k) {
        expectSame(
            g, k,
            text("r", c.radius, " t", c.threshold, " ranks ", c.a, ",", c.b, " c", c.channel, " bits", c.bits, " ", describe(g)),
            [&](cPixelBlock* s, cPixelBlock* d, cMargin m) {
                histogramFilter(s, c.radius, c.threshold, c.a, c.b, c.channel, c.bits, d, m);
            },
            k % 3 == 0);
    });
}

TEST_F(FastPaths, WaveletShrinkageMatchesTheGeneralLevels) {
    struct Case {
        int levels;
        int32_t t[5];
        int32_t view;
    };
    // The modes' thresholds, thresholds past both remaps, a negative one and a view (these two
    // stay on the general path), and no thresholds at all.
    const Case cases[] = {{5, {30, 25, 15, 10, 5}, 0},  {3, {5, 3, 2}, 0},       {5, {60, 45, 25, 20, 15}, 0},
                          {3, {95, 40, 0}, 0},           {5, {0, 0, 0, 0, 0}, -1}, {3, {-7, 3, 2}, 0},
                          {5, {40, 25, 10, 5, 5}, 2},    {3, {15, 10, 4}, 0}};
    onEveryGeometry(cases, 300, [](const Geometry& g, const Case& c, uint32_t k) {
        expectSame(
            g, k, std::to_string(c.levels) + " levels, t1 " + std::to_string(c.t[0]) + " " + describe(g),
            [&](cPixelBlock* s, cPixelBlock* d, cMargin m) {
                KERNEL::ops::cMarginScope scope({s, d}, m.dx, m.dy);
                waveletShrink(s, d, c.levels, c.t, c.view);
            },
            k % 5 == 0);
    });
}

// The wavelet's two fronts meet at any strip: each recomputes the rows its levels read beyond its own
// strips, at frames inside the stored rectangle, touching it and leaving it, heights not a multiple
// of a strip. A sample too far out, read by the lower front only, hands the call back: the general
// path then rewrites every pixel of the frame.
TEST_F(FastPaths, WaveletFrontsMeetAtAnyStrip) {
    struct Case {
        Geometry g;
        int levels;
    };
    const Case cases[] = {{{{0, 45, 0, 83}, {6, 40, 9, 75}, {0, 0}}, 5},
                          {{{0, 45, 0, 83}, {6, 40, 9, 75}, {0, 0}}, 3},
                          {{{-3, 30, 5, 70}, {-5, 33, 2, 75}, {0, 0}}, 5},
                          {{{0, 38, 0, 61}, {0, 38, 0, 61}, {0, 0}}, 5},
                          {{{2, 19, -40, 18}, {5, 11, -38, 3}, {0, 0}}, 3},
                          {{{0, 90, 0, 140}, {10, 80, 12, 128}, {0, 0}}, 5}};
    // Thresholds below the remap's first bend: the fast path takes them multiplied by the weights.
    const int32_t t[5] = {30, 25, 15, 10, 5};
    const int64_t T[5] = {30 * 50, 25 * 30, 15 * 20, 10 * 15, 5 * 10};
    uint32_t seed = 700;
    for (const Case& c : cases)
        for (bool farOut : {false, true}) {
            Block in = makeBlock(c.g.outer, c.g.inner);
            fillRandom(in, seed++);
            const cRect r = c.g.inner, o = c.g.outer;
            const int32_t lastCovered = std::min<int32_t>(r.y1, o.y1 - 1) - o.y0;
            if (farOut) in.at(3, lastCovered, 0) = 1 << 27;
            auto general = [&](Block& d) {
                Block s = copyOf(in);
                KERNEL::ops::cFastPathScope scope(false, nullptr);
                waveletShrink(s.get(), d.get(), c.levels, t, 0);
            };
            Block start = makeBlock(c.g.outer, c.g.inner);
            fillRandom(start, seed++);
            Block reference = copyOf(start);
            general(reference);
            const int32_t covered = std::min<int32_t>(r.y1, o.y1 - 1) - std::max<int32_t>(r.y0, o.y0) + 1;
            for (int32_t split = 0; split <= (covered + 7) / 8; ++split) {
                Block s = copyOf(in);
                Block d = copyOf(start);
                KERNEL::ops::cFastPathScope scope(true, nullptr);
                const bool taken = step2::waveletShrinkFast(s.get(), d.get(), T, c.levels, 0, nullptr, split);
                EXPECT_EQ(taken, !farOut) << describe(c.g) << " split at strip " << split;
                if (!taken) general(d);
                EXPECT_EQ(d.mem, reference.mem) << describe(c.g) << ", " << c.levels << " levels, split at strip "
                                                << split << (farOut ? ", a sample far out" : "");
                EXPECT_EQ(s.mem, in.mem) << "the receiver changed";
            }
            // And as the pool's helpers claim the strips.
            for (int threads : {2, 3, 7}) {
                KERNEL::cWorkerPool pool(threads);
                Block s = copyOf(in);
                Block d = copyOf(start);
                KERNEL::ops::cFastPathScope scope(true, &pool);
                if (!step2::waveletShrinkFast(s.get(), d.get(), T, c.levels, 0)) general(d);
                EXPECT_EQ(d.mem, reference.mem) << describe(c.g) << ", " << threads << " threads";
            }
        }
}

// A tile-sized copy shares its rows with the pool, rows of another stride included; blocks over one
// buffer that overlap keep the serial copy's order (each row copied after the one before it).
TEST_F(FastPaths, BlockCopiesShareRowsUnlessTheBlocksOverlap) {
    const cRect outer{0, 160, 0, 150};
    Block in = makeBlock(outer, outer);
    fillRandom(in, 41);
    for (int threads : {1, 2, 3, 7}) {
        KERNEL::cWorkerPool pool(threads);
        KERNEL::ops::cFastPathScope scope(true, &pool);
        Block out = makeBlock(outer, outer);
        in->copyTo(out.get());
        EXPECT_EQ(out.mem, in.mem) << threads << " threads";
        // Rows padded to another stride in the destination.
        std::vector<int32_t> padded(size_t(outer.height()) * 500, -1);
        cRGB32PixelBlock wide(reinterpret_cast<uint8_t*>(padded.data()), outer, outer, 4, 12, 1, kModeRGB32, 500 * 4);
        in->copyTo(&wide);
        for (int32_t r = 0; r < outer.height(); ++r)
            for (int32_t v = 0; v < 500; ++v)
                ASSERT_EQ(padded[size_t(r) * 500 + size_t(v)], v < 480 ? in.mem[size_t(r) * 480 + size_t(v)] : -1)
                    << threads << " threads, row " << r << " value " << v;
        // The destination one row below the source in the same buffer: every row becomes the first.
        Block shared = copyOf(in);
        const cRect shorter{0, 160, 0, 149};
        uint8_t* base = reinterpret_cast<uint8_t*>(shared.mem.data());
        cRGB32PixelBlock upper(base, shorter, shorter, 4, 12, 1, kModeRGB32, 160 * 12);
        cRGB32PixelBlock lower(base + 160 * 12, shorter, shorter, 4, 12, 1, kModeRGB32, 160 * 12);
        upper.copyTo(&lower);
        for (int32_t r = 1; r < outer.height(); ++r)
            ASSERT_TRUE(std::equal(shared.mem.begin() + r * 480, shared.mem.begin() + (r + 1) * 480, in.mem.begin()))
                << threads << " threads, row " << r;
    }
}

TEST_F(FastPaths, BlursMatchTheirGeneralCode) {
    const double sigmas[] = {0.1, 0.5, 1.0, 2.0, 2.4, 2.5, 3.7, 6.0, 20.0};
    onEveryGeometry(sigmas, 500, [](const Geometry& g, double sigma, uint32_t k) {
        expectSame(
            g, k, "blur sigma " + std::to_string(sigma) + " " + describe(g),
            [&](cPixelBlock* s, cPixelBlock* d, cMargin m) { s->blur(sigma, d, m); }, k % 2 == 0);
    });
}

// The Lab conversions take 32-bit arithmetic on rows whose samples stay within 2^20 and convert a
// row's repeated edge pixel once: the same result as the 64-bit cursor walk at the edges of that
// range and beyond it, in place too, on frames that leave the stored rectangle.
TEST_F(FastPaths, LabConversionsMatchTheWideArithmetic) {
    struct Range {
        int32_t lo, hi;
    };
    const Range kRanges[] = {{0, 65535}, {-(1 << 20) + 1, (1 << 20) - 1}, {-(1 << 23), 1 << 23}, {INT32_MIN, INT32_MAX}};
    uint32_t seed = 900;
    struct Sampled {
        Geometry g;
        int32_t sampling;
    };
    std::vector<Sampled> cases;
    for (const Geometry& g : kGeometries) cases.push_back({g, 1});
    // Every second image pixel stored: whole stored pixels across the outer rectangle.
    cases.push_back({{{0, 40, 0, 30}, {-6, 46, 4, 26}, {0, 0}}, 2});
    cases.push_back({{{2, 38, -4, 34}, {10, 20, -10, 40}, {0, 0}}, 2});
    for (const auto& [g, sampling] : cases)
        for (const Range& r : kRanges)
            for (bool inPlace : {false, true}) {
                Block in = makeBlock(g.outer, g.inner, sampling);
                fillRandom(in, seed++, r.lo, r.hi);
                auto run = [&](bool fast, auto stage) {
                    Block src = copyOf(in);
                    Block dst = makeBlock(g.outer, g.inner, sampling);
                    KERNEL::ops::cFastPathScope scope(fast, nullptr);
                    stage.Process(src.get(), inPlace ? src.get() : dst.get());
                    return inPlace ? src.mem : dst.mem;
                };
                const std::string what =
                    text(describe(g), " values ", r.lo, "..", r.hi, " sampling ", sampling, inPlace ? " in place" : "");
                EXPECT_EQ(run(true, cRGB2LAB()), run(false, cRGB2LAB())) << "to Lab, " << what;
                EXPECT_EQ(run(true, cLAB2RGB()), run(false, cLAB2RGB())) << "to RGB, " << what;
            }
}

// The small blur weighs bytes, so a uniform block comes back as its byte's lower edge, for every
// byte and every normaliser the sigmas below 2.5 give: the quotient is exact where it lands on an
// integer, not one below.
TEST_F(FastPaths, SmallBlurOfAUniformBlockIsItsByte) {
    for (int tenths = 2; tenths < 25; ++tenths)
        for (int32_t byte = 0; byte < 256; ++byte) {
            Block src = makeBlock({0, 19, 0, 9}, {0, 19, 0, 9});
            Block dst = makeBlock({0, 19, 0, 9}, {0, 19, 0, 9});
            for (auto& v : src.mem) v = byte * 256 + 255;
            KERNEL::ops::cFastPathScope scope(true, nullptr);
            src->blur(tenths / 10.0, dst.get());
            for (int32_t v : dst.mem) ASSERT_EQ(v, byte * 256) << "sigma " << tenths / 10.0 << " byte " << byte;
        }
}

// The small blur's column pass also reads destination rows its row pass never wrote: a negative
// sample there (the input itself in range) must not be summed as if it were a byte of 0..255.
TEST_F(FastPaths, SmallBlurReadsUnwrittenRowsAsTheyAre) {
    const int32_t poisons[] = {-1, -70000, INT32_MIN};
    onEveryGeometry(poisons, 700, [](const Geometry& g, int32_t poison, uint32_t k) {
        expectSame(g, k, "blur over poisoned rows " + std::to_string(poison) + " " + describe(g),
                   [&](cPixelBlock* s, cPixelBlock* d, cMargin m) {
                       for (int32_t row = 0; row < d->storedRows(); row += 2) {
                           auto* p = reinterpret_cast<int32_t*>(d->data + size_t(row) * d->rowBytes);
                           for (int32_t i = 0; i < 3 * d->storedColumns(); i += 5) p[i] = poison;
                       }
                       s->blur(2.0, d, m);
                   });
    });
}

// Both chroma channels walked side by side give what two general walks, one per channel, give.
TEST_F(FastPaths, MedianPairMatchesTwoGeneralWalks) {
    struct Case {
        int32_t radius, threshold, c1, c2, bits, spread;
    };
    // The sorting and sliding radii (each channel on its own), the paired column walk at the
    // step's radii, 9 bits (two coarse vectors), narrow bands whose medians cross segment edges.
    const Case cases[] = {{1, 255, 1, 2, 8, 0},   {3, 255, 1, 2, 8, 3000}, {4, 255, 1, 2, 8, 2000},
                          {4, 3, 2, 1, 8, 0},     {6, 255, 1, 2, 8, 900},  {8, 255, 1, 2, 8, 6000},
                          {9, 40, 0, 2, 9, 0},    {5, 255, 1, 2, 6, 1500}, {127, 255, 1, 2, 8, 0},
                          {140, 255, 1, 2, 7, 0}, {7, 255, 1, 2, 9, 700}};
    onEveryGeometry(cases, 700, [](const Geometry& g, const Case& c, uint32_t k) {
        expectSame(
            g, k,
            text("median pair r", c.radius, " c", c.c1, c.c2, " bits", c.bits, " spread ", c.spread, " ", describe(g)),
            [&](cPixelBlock* s, cPixelBlock* d, cMargin m) {
                KERNEL::ops::cMarginScope scope({s, d}, m.dx, m.dy);
                const bool fast = KERNEL::ops::fastEnabled();
                const bool done = KERNEL::ops::medianPairFast(s, d, c.radius, c.c1, c.c2, c.bits,
                                                              int64_t(c.threshold) * 256);
                EXPECT_EQ(done, fast);
                if (!done) {
                    s->medianFilter(c.radius, c.threshold, c.c1, c.bits, d);
                    s->medianFilter(c.radius, c.threshold, c.c2, c.bits, d);
                }
            },
            k % 3 == 0, c.spread);
    });
}

// The byte counts count only the bins a band of rows reads (one to eight vectors, from its lowest
// bin): samples crowded at the bottom, at the top (past it too), around neutral, and spreads that
// need each width; on the median and on the rank range, mask form included.
TEST_F(FastPaths, ByteCountsOverTheBinsARowBandReads) {
    struct Band {
        int32_t lo, hi;
    };
    const Band bands[] = {{0, 0},          {-5000, 3000},     {65535, 65535},     {60000, 80000},    {32000, 33000},
                          {30000, 38000},  {20000, 45000},   {1000, 60000},      {-70000, 140000},
                          // Two bins past each width (the top bin needs no lane: 33 bins fit 32 lanes).
                          {25600, 34303},  {25600, 42495},   {0, 33535},
                          // and past the odd widths of 96, 160, 192 and 224 bins.
                          {25600, 50687},  {0, 41471},       {0, 49663},         {0, 57855}};
    struct Case {
        int32_t radius, a, b, channel, bits;
    };
    const Case cases[] = {{4, 0, 0, 1, 8}, {5, 121, 9, 2, 8}, {7, 200, 1, 0, 7}, {6, 150, 20, -4, 8}, {4, 70, 10, 2, 6}};
    uint32_t seed = 1200;
    for (const Geometry& g : {kGeometries[0], kGeometries[2], kGeometries[5]})
        for (const Band& band : bands)
            for (const Case& c : cases) {
                Block in = makeBlock(g.outer, g.inner);
                fillRandom(in, seed++, band.lo, band.hi);
                auto run = [&](bool fast, KERNEL::cWorkerPool* pool) {
                    Block src = copyOf(in), dst = copyOf(in);
                    KERNEL::ops::cFastPathScope scope(fast, pool);
                    histogramFilter(src.get(), c.radius, 255, c.a, c.b, c.channel, c.bits, dst.get(), g.margin);
                    return dst.mem;
                };
                const std::string what =
                    text("samples ", band.lo, "..", band.hi, " r", c.radius, " c", c.channel, " ", describe(g));
                testsupport::expectFastLikeGeneral(run, what, {0, 3});
            }
}

// The median's kernels chosen per stretch of rows: narrow stretches (one or two vectors of byte
// counts from their lowest bin) and wide ones (counts found through coarse ones) alternate down a
// tall frame, so that a band switches kernels and restarts its counts. Radii on both sides of each
// lane width of the guided counts (225, 65535 samples), every bin depth, samples at and past both
// ends of the range, and 1, 2, 3 and 7 threads.
// The rank range's byte counts go by such stretches too (ranks given: high, low).
TEST_F(FastPaths, MedianStretchesOfNarrowAndWideBins) {
    struct Case {
        int32_t radius, bits, high = 0, low = 0;
    };
    const Case cases[] = {{3, 8}, {4, 8}, {7, 6}, {8, 8}, {8, 9}, {9, 7}, {127, 8}, {128, 8}, {128, 9}, {150, 8},
                          {4, 8, 75, 7}, {6, 7, 150, 20}};
    struct Fill {
        int32_t narrowLo, narrowHi, wideLo, wideHi;
        bool topHeavy;  // narrow rows: one sample in eleven at the low end, the rest in the top bin
        int32_t gap = 0;  // narrow samples above the middle of their range moved up by this much
    };
    // Around neutral; crowded at the bottom and past it; at the top and past it; 34, 66, 98 and 130
    // bins with the quantiles in the top bin (two past what one to four vectors hold). Then two
    // clusters far apart (two colours with their noise): 32, 66 and 98 bins held over spans wider
    // than four vectors, the quantiles in the upper cluster's top bin or anywhere.
    const Fill fills[] = {{32000, 33500, 0, 65535, false},       {-300, 9000, -70000, 30000, false},
                          {60000, 70000, 20000, 140000, false},  {25600, 34303, 0, 65535, true},
                          {25600, 42495, 0, 65535, true},        {25600, 50687, 0, 65535, true},
                          {25600, 58879, 0, 65535, true},        {8192, 16383, 0, 65535, false, 30000},
                          {8192, 25087, 0, 65535, false, 20000}, {8192, 33279, 0, 65535, true, 25000}};
    const Geometry tall{{0, 45, 0, 150}, {3, 41, -4, 147}, {0, 0}};
    uint32_t seed = 1500;
    for (const Case& c : cases)
        for (const Fill& f : fills) {
            Block in = makeBlock(tall.outer, tall.inner);
            fillRandom(in, seed++, f.wideLo, f.wideHi);
            Block narrow = makeBlock(tall.outer, tall.inner);
            fillRandom(narrow, seed++, f.narrowLo, f.narrowHi);
            // Rows 0-39 and 80-119 narrow, the others wide.
            for (int32_t row = 0; row < in.rows; ++row)
                if ((row / 40) % 2 == 0)
                    for (int32_t col = 0; col < in.cols; ++col) {
                        int32_t& v = in.at(col, row, 1);
                        v = narrow.at(col, row, 1);
                        if (f.topHeavy) v = (col + row) % 11 == 0 ? f.narrowLo : f.narrowHi - (v & 255);
                        if (2 * int64_t(v) > int64_t(f.narrowLo) + f.narrowHi) v += f.gap;
                    }
            auto run = [&](bool fast, KERNEL::cWorkerPool* pool) {
                Block src = copyOf(in), dst = copyOf(in);
                KERNEL::ops::cFastPathScope scope(fast, pool);
                histogramFilter(src.get(), c.radius, 255, c.high, c.low, 1, c.bits, dst.get());
                return dst.mem;
            };
            const std::string what = text("r", c.radius, c.high != 0 ? " rank" : "", " bits ", c.bits, " samples ", f.narrowLo,
                                          "..", f.narrowHi, f.topHeavy ? " top-heavy" : "", f.gap != 0 ? " in two clusters" : "");
            testsupport::expectFastLikeGeneral(run, what, {0, 2, 3, 7});
        }
}

// A receiver that is its own destination gives what a copy of it filtered into it gives, on every
// kernel and on the general walk, frames beyond the stored edges included (their positions read
// edge pixels that earlier positions have written).
TEST_F(FastPaths, RankAndMedianInPlaceReadTheInputOnly) {
    struct Case {
        int32_t radius, a, b, channel;
    };
    const Case cases[] = {{1, 9, 2, 0}, {2, 24, 5, 1}, {3, 44, 7, 0}, {4, 75, 7, 2}, {9, 300, 20, 0}, {4, 75, 7, -3}};
    uint32_t seed = 900;
    for (const Geometry& g : kGeometries)
        for (const Case& c : cases)
            for (const bool rank : {true, false}) {
                if (!rank && c.channel < 0) continue;
                Block in = makeBlock(g.outer, g.inner);
                fillRandom(in, seed++);
                // The destination starts as the receiver's copy, so only the filtered channel differs.
                auto run = [&](bool fast, KERNEL::cWorkerPool* pool, bool inPlace = true) {
                    Block src = copyOf(in), dst = copyOf(in);
                    KERNEL::ops::cFastPathScope scope(fast, pool);
                    cPixelBlock* from = inPlace ? dst.get() : src.get();
                    if (rank)
                        from->rankRangeFilter(c.radius, 15, c.a, c.b, c.channel, 8, dst.get(), g.margin);
                    else
                        from->medianFilter(c.radius, 30, c.channel, 8, dst.get(), g.margin);
                    EXPECT_EQ(dst->innerRect, g.inner);
                    return dst.mem;
                };
                const std::string what =
                    text(rank ? "rank" : "median", " in place r", c.radius, " c", c.channel, " ", describe(g));
                EXPECT_EQ(run(false, nullptr), run(false, nullptr, false)) << what << ", general walk";
                testsupport::expectFastLikeGeneral(run, what, {0, 2, 7});
            }
}

// The fast path declines what it does not cover and leaves the general walk to run: blocks on
// different grids, a sampling of 2.
TEST_F(FastPaths, HistogramDeclinesOtherLayouts) {
    Block a = makeBlock({0, 20, 0, 20}, {2, 18, 2, 18});
    Block b = makeBlock({0, 21, 0, 20}, {2, 18, 2, 18});
    Block c = makeBlock({0, 20, 0, 20}, {2, 18, 2, 18}, 2);
    Block d = makeBlock({0, 20, 0, 20}, {2, 18, 2, 18}, 2);
    fillRandom(a, 1);
    KERNEL::ops::cFastPathScope scope(true, nullptr);
    EXPECT_FALSE(KERNEL::ops::medianFast(a.get(), b.get(), 1, 0, 8, 0));
    EXPECT_FALSE(KERNEL::ops::medianFast(c.get(), d.get(), 1, 0, 8, 0));
    KERNEL::ops::cFastPathScope off(false, nullptr);
    EXPECT_FALSE(KERNEL::ops::medianFast(a.get(), b.get(), 1, 0, 8, 0)) << "the reference was asked for";
}

}  // namespace
}  // namespace opstest
