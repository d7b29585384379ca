// Step 4's variants: levels with half their colour shift, levels with a sine tone curve, levels
// graduated over the filter rectangle's height, and grain with black/white points and tone curves.
#include <array>
#include <cmath>
#include <cstddef>

#include "kernel/Host.h"
#include "kernel/PixelBlock.h"
#include "kernel/ops/FastPath.h"
#include "steps/Step34Support.h"
#include "steps/fast/GrainWalk.h"
#include "steps/fast/ParallelWalk.h"
#include "steps/Step4.h"

namespace {

using steps::clampSample;
using steps::mulSat;

// Levels on the 0..255 scale: black level B maps to 0, 256 - W to 65536, the gain in 1/1024.
// B + W = 256 (black point on the white point) has no gain at all; that stage is left out (the
// identity) instead of dividing by zero. Every product stays far inside 64 bits: a non-zero gain
// needs |256 - B - W| <= 262144.
struct Levels {
    int64_t gain = 1024;
    int64_t offset = 0;

    Levels(int64_t black, int64_t white) {
        const int64_t span = 256 - white - black;
        if (span == 0) return;
        gain = 262144 / span;
        offset = -((gain * black) / 1024) * 256;
    }
    int64_t operator()(int64_t c) const { return (c * gain) / 1024 + offset; }
};

// 1/65535 times (nearly) 2 pi: the curve runs over almost one period across the sample range.
constexpr double kCurveStep = 1.5259021896696422e-05;
constexpr double kCurveTurn = 6.28;

// The curve's change at h: factor is 60 for the contrast curve of mode 2 and -60 for the
// flattening curve of mode 3.
inline int64_t curveAt(int64_t h, int64_t strength, double factor) {
    const double s = std::sin(double(h) * kCurveStep * kCurveTurn);
    // |s * strength * 60| < 2^37: the truncation is defined for every 32-bit strength.
    return int64_t(s * double(strength) * factor);
}

// curveAt for one strength and factor, looked up where the table holds h.
struct cCurve {
    const int32_t* table = nullptr;
    int64_t strength;
    double factor;
    int64_t operator()(int64_t h) const {
        if (table != nullptr && uint64_t(h) < uint64_t(steps::cCurveTable::kSize)) return table[h];
        return curveAt(h, strength, factor);
    }
};

// The table for this strength and factor, filled by curveAt when they change; none on the
// reference path, or when a value might not fit 32 bits.
cCurve curveFor(steps::cCurveTable& cache, int64_t strength, double factor) {
    const bool fits = std::fabs(double(strength) * factor) < 2147483647.0;
    if (!KERNEL::ops::fastEnabled() || !fits) return {nullptr, strength, factor};
    if (!cache.filled || cache.strength != strength || cache.factor != factor) {
        cache.values.resize(size_t(steps::cCurveTable::kSize));
        for (int64_t h = 0; h < steps::cCurveTable::kSize; ++h) cache.values[size_t(h)] = int32_t(curveAt(h, strength, factor));
        cache.filled = true;
        cache.strength = strength;
        cache.factor = factor;
    }
    return {cache.values.data(), strength, factor};
}

// Levels and the sine curve; d receives each channel's change before it is halved.
inline void curveChanges(const Levels& lv, const cCurve& curve, const int32_t* c, int64_t (&d)[3]) {
    int64_t l[3];
    for (int k = 0; k < 3; ++k) l[k] = lv(c[k]);
    const int64_t m = (l[0] + l[1] + l[2]) / 3;
    for (int k = 0; k < 3; ++k) d[k] = l[k] - curve((m + l[k]) / 2) - c[k];
}

void levelsPass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const Levels& lv) {
    steps::walkPixelsShared(src, dst, [&lv](const int32_t* c, int32_t* out) {
        int64_t t[3];
        for (int k = 0; k < 3; ++k) t[k] = lv(c[k]) - c[k];
        // Each channel gets the mean of its own change and the mean change: the colour shift halves.
        const int64_t mean = (t[0] + t[1] + t[2]) / 3;
        for (int k = 0; k < 3; ++k) out[k] = clampSample(c[k] + (mean + t[k]) / 2);
    });
}

void curvePass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const Levels& lv, const cCurve& curve) {
    steps::walkPixelsShared(src, dst, [&lv, &curve](const int32_t* c, int32_t* out) {
        int64_t d[3];
        curveChanges(lv, curve, c, d);
        const int64_t mean = (d[0] + d[1] + d[2]) / 3;
        for (int k = 0; k < 3; ++k) out[k] = clampSample(c[k] + (mean + d[k]) / 2);
    });
}

// Black level G at the top row, white level G at the bottom. A rectangle of height 0 gives the rows
// no position to grade by; the levels are then left out like a zero span.
void gradientPass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, KERNEL::cHost* host, int64_t total,
                  const cCurve& curve) {
    KERNEL::cRect rect{};
    if (host != nullptr) host->GetFilterRect(rect);
    const int64_t height = rect.height();
    steps::walkPixelsShared(
        src, dst,
        [&](int32_t y) {
            if (height == 0) return Levels(0, 0);
            const int64_t white = (int64_t(y) * total) / height;
            return Levels(total - white, white);
        },
        [&curve](const Levels& lv, const int32_t* c, int32_t* out) {
            int64_t d[3];
            curveChanges(lv, curve, c, d);
            const int64_t mean = (d[0] + d[1] + d[2]) / 3;
            int64_t o[3], sum = 0;
            for (int k = 0; k < 3; ++k) {
                const int64_t u = (mean + d[k]) / 2;
                sum += u;
                o[k] = c[k] + u;
            }
            // Saturation grows with the size of the total change.
            const int64_t gain = (sum < 0 ? -sum : sum) + 45000;
            const int64_t m2 = (o[0] + o[1] + o[2]) / 3;
            for (int k = 0; k < 3; ++k) out[k] = clampSample(m2 + mulSat(o[k] - m2, gain) / 45000);
        });
}

// A parabola over the sample range peaking at 500 * amount; x and x^2 in single precision, the
// rest in double.
void buildTone(int32_t* table, int64_t amount) {
    const double a = double(float(amount));
    for (int i = 0; i < steps::fast::kToneEntries; ++i) {
        const float x = float((i - 512.0) / 512.0);
        const float x2 = x * x;
        const double w = 500.0 - 500.0 * double(x2);
        table[i] = steps::truncToInt32(w * a);
    }
}

struct GrainSettings {
    int64_t black = 0;       // K
    int64_t whiteCut = 0;    // V
    int64_t amount[3] = {0, 0, 0};
};

void grainPass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, GrainSettings g) {
    // Black point on the white point leaves no range to stretch; the points are then left out.
    const int64_t span = 65535 - g.whiteCut - g.black;
    int64_t factor = 100;
    if (span == 0)
        g.black = 0;
    else
        factor = 6553500 / span;
    std::array<int32_t, 3 * steps::fast::kToneEntries> tables;
    for (int k = 0; k < 3; ++k) buildTone(tables.data() + k * steps::fast::kToneEntries, g.amount[k]);
    steps::fast::cGrain grain;
    grain.tables = tables.data();
    grain.scaled = true;
    grain.black = g.black;
    grain.factor = factor;
    steps::fast::walkGrain(src, dst, grain);
}

}  // namespace

void cStep4::Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) {
    if (src == nullptr || dst == nullptr) return;
    switch (mode) {
        case 1:
            levelsPass(src, dst, Levels(blackLevel1 / 2, whiteLevel1 / 2));
            return;
        case 2:
            curvePass(src, dst, Levels(blackLevel2 / 2, whiteLevel2 / 2), curveFor(curveTable, curveStrength2, 60.0));
            return;
        case 3:
            gradientPass(src, dst, Host(), gradientLevel3, curveFor(curveTable, curveStrength3, -60.0));
            return;
        case 4:
        case 5: {
            GrainSettings g;
            g.black = (int64_t(blackPoint5) * 25000) / 100;
            g.whiteCut = ((100 - int64_t(whitePoint5)) * 40000) / 100;
            const int64_t a1 = (int64_t(toneBlue5) - 100 + toneRed5) / 2;
            g.amount[0] = (a1 - 50 + toneRed5) >> 1;
            g.amount[1] = a1;
            g.amount[2] = (a1 - 50 + toneBlue5) >> 1;
            if (mode == 4 && toneSelector4 == 0) {  // lift
                g.black = 0;
                g.whiteCut = (int64_t(liftAmount4) * 5000) / 100;
                g.amount[0] = g.amount[1] = g.amount[2] = (int64_t(liftAmount4) * 32) / 100;
            } else if (mode == 4 && toneSelector4 == 1) {  // darken
                g.black = (int64_t(darkenAmount4) * 5000) / 100;
                g.whiteCut = 0;
                g.amount[0] = (int64_t(darkenAmount4) * -20) / 100;
                g.amount[1] = (int64_t(darkenAmount4) * -24) / 100;
                g.amount[2] = (int64_t(darkenAmount4) * -26) / 100;
            }
            grainPass(src, dst, g);
            return;
        }
        default:
            src->copyTo(dst);
            return;
    }
}
