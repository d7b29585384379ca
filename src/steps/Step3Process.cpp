// Step 3's variants: a fixed colour grade, saturation with a warm/cool bias, two midtone colour
// shifts, and toned grain. Every output pixel depends only on the same input pixel (and on rand()).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>

#include "kernel/PixelBlock.h"
#include "kernel/ops/Clones.h"
#include "steps/Step3.h"
#include "steps/Step34Support.h"
#include "steps/fast/GrainWalk.h"
#include "steps/fast/ParallelWalk.h"

namespace {

using steps::clampSample;
using steps::mulSat;
using steps::saturate32;

// Saturation, offset and gain per channel; blue has no gain (0 here).
constexpr int64_t kGradeSaturation[3] = {125, 120, 150};
constexpr int64_t kGradeOffset[3] = {2560, -256, -1024};
constexpr int64_t kGradeGain[3] = {103, 101, 0};

// The grade of one pixel. T is int64_t for any samples and mix; int32_t gives the same on samples
// within +-kLaneSample and a mix within +-kGradeLaneMix, where no step leaves 32 bits.
template <typename T>
inline void gradePixel(const int32_t* c, int32_t* out, T mix) {
    const T m = (T(c[0]) + c[1] + c[2]) / 3;
    for (int k = 0; k < 3; ++k) {
        const T t = ((c[k] - m) * T(kGradeSaturation[k])) / 100;
        T u = t + T(kGradeOffset[k]) + m;
        if (kGradeGain[k] != 0) u = (u * T(kGradeGain[k])) / 100;
        const T w = std::clamp<T>(((u - 32767) * 108) / 100 + 32767, 0, 65535);
        // Not clamped: a mix outside 0..100 may overshoot. |w - c| < 2^32 and |mix| <= 2^31, so
        // the product fits in 64 bits; only the final value is held to the int range.
        const T v = c[k] + ((w - c[k]) * mix) / 100;
        if constexpr (sizeof(T) > 4)
            out[k] = saturate32(v);
        else
            out[k] = v;
    }
}

// Samples within +-kLaneSample, with a bias and saturation checked once per call, keep every step
// of a 32-bit pass exact; packed rows go through such a pass in blocks copied aside (so that it
// vectorises in place too), a block with a sample outside through the 64-bit pixel rule.
constexpr int32_t kLaneSample = 1 << 20;
constexpr int32_t kLaneBlock = 64;

NOCTIVA_LINE_CLONES bool withinLanes(const int32_t* v, int32_t count) {
    int32_t lo = 0, hi = 0;
    for (int32_t i = 0; i < count; ++i) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    return lo >= -kLaneSample && hi <= kLaneSample;
}

template <class Lanes, class OnPixel>
bool packedBlocks(const int32_t* src, int32_t* dst, int32_t n, const Lanes& lanes, const OnPixel& onPixel) {
    alignas(32) int32_t in[3 * kLaneBlock], out[3 * kLaneBlock];
    for (int32_t i = 0; i < n; i += kLaneBlock) {
        const int32_t m = std::min(kLaneBlock, n - i);
        const size_t bytes = 3 * sizeof(int32_t) * size_t(m);
        std::memcpy(in, src + 3 * size_t(i), bytes);
        if (withinLanes(in, 3 * m))
            lanes(in, out, m);
        else
            for (int32_t j = 0; j < m; ++j) onPixel(in + 3 * j, out + 3 * j);
        std::memcpy(dst + 3 * size_t(i), out, bytes);
    }
    return true;
}

// |w - c| stays below 2^21 on lane samples: times this mix it stays within 32 bits.
constexpr int32_t kGradeLaneMix = 1000;

NOCTIVA_LINE_CLONES void gradeBlock(const int32_t* __restrict in, int32_t* __restrict out, int32_t n, int32_t mix) {
    for (int32_t i = 0; i < n; ++i) gradePixel<int32_t>(in + 3 * i, out + 3 * i, mix);
}

void gradePass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, int64_t mix) {
    auto onPixel = [mix](const int32_t* c, int32_t* out) { gradePixel<int64_t>(c, out, mix); };
    const bool lanes = mix >= -kGradeLaneMix && mix <= kGradeLaneMix;
    auto block = [mix](const int32_t* in, int32_t* out, int32_t n) { gradeBlock(in, out, n, int32_t(mix)); };
    steps::walkPixelsShared(
        src, dst, [](int32_t) { return 0; }, [&onPixel](int, const int32_t* c, int32_t* out) { onPixel(c, out); },
        [&](const int32_t* s, int32_t* o, int32_t n) { return lanes && packedBlocks(s, o, n, block, onPixel); });
}

// The bias and saturation of the 32-bit pass; not usable when |d - m + c| * saturation could leave
// 32 bits for samples within +-kLaneSample.
struct cSaturationLanes {
    bool usable = false;
    int32_t d[3] = {0, 0, 0};
    int32_t saturation = 100;
};

cSaturationLanes saturationLanes(const int64_t (&d)[3], int64_t saturation) {
    cSaturationLanes l;
    int64_t bias = 0;
    for (int64_t v : d) bias = std::max(bias, v < 0 ? -v : v);
    const int64_t reach = bias + 2 * int64_t(kLaneSample), magnitude = saturation < 0 ? -saturation : saturation;
    if (bias > (int64_t(1) << 24) || magnitude > std::numeric_limits<int32_t>::max() / reach) return l;
    l.usable = true;
    for (int k = 0; k < 3; ++k) l.d[k] = int32_t(d[k]);
    l.saturation = int32_t(saturation);
    return l;
}

NOCTIVA_LINE_CLONES void saturationBlock(const int32_t* __restrict in, int32_t* __restrict out, int32_t n,
                                         const cSaturationLanes& l) {
    const int32_t d0 = l.d[0], d1 = l.d[1], d2 = l.d[2], s = l.saturation;
    auto clamp = [](int32_t v) { return std::min(std::max(v, 0), 65535); };
    for (int32_t i = 0; i < n; ++i) {
        const int32_t c0 = in[3 * i], c1 = in[3 * i + 1], c2 = in[3 * i + 2];
        const int32_t m = (c0 + c1 + c2) / 3;
        out[3 * i] = clamp((d0 - m + c0) * s / 100 + d0 + m);
        out[3 * i + 1] = clamp((d1 - m + c1) * s / 100 + d1 + m);
        out[3 * i + 2] = clamp((d2 - m + c2) * s / 100 + d2 + m);
    }
}

void saturationPass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, int64_t saturation, int64_t warmth) {
    const int64_t d[3] = {((warmth - 100) * 3840) / 100, ((warmth - 100) * 512) / 100,
                          ((100 - warmth) * 4352) / 100};
    auto onPixel = [&d, saturation](const int32_t* c, int32_t* out) {
        const int64_t m = (int64_t(c[0]) + c[1] + c[2]) / 3;
        for (int k = 0; k < 3; ++k)
            out[k] = clampSample(mulSat(d[k] - m + c[k], saturation) / 100 + d[k] + m);
    };
    const cSaturationLanes lanes = saturationLanes(d, saturation);
    auto block = [&lanes](const int32_t* in, int32_t* out, int32_t n) { saturationBlock(in, out, n, lanes); };
    steps::walkPixelsShared(
        src, dst, [](int32_t) { return 0; }, [&onPixel](int, const int32_t* c, int32_t* out) { onPixel(c, out); },
        [&](const int32_t* s, int32_t* o, int32_t n) { return lanes.usable && packedBlocks(s, o, n, block, onPixel); });
}

// The midtone weight 2000 - q is never 0 for any 32-bit sample, so the strength can be folded into
// the amount beforehand: a saturated amount * strength still saturates with the right sign.
void shiftPass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, int64_t strength, const int64_t (&amount)[3]) {
    const int64_t scaled[3] = {mulSat(amount[0], strength), mulSat(amount[1], strength),
                               mulSat(amount[2], strength)};
    steps::walkPixelsShared(src, dst, [&scaled](const int32_t* c, int32_t* out) {
        for (int k = 0; k < 3; ++k) {
            const int64_t e = (int64_t(c[k]) - 32768) >> 7;
            const int64_t q = (e * e) / 48;
            out[k] = clampSample(c[k] + mulSat(2000 - q, scaled[k]) / 2000);
        }
    });
}

// A parabola over the sample range, peaking at 500 * amount in the middle, in single precision.
void buildToning(int32_t* table, int64_t amount) {
    const float a = float(amount);
    for (int i = 0; i < steps::fast::kToneEntries; ++i) {
        const float x = (float(i) - 512.0f) * 0.001953125f;
        const float w = 500.0f - x * x * 500.0f;
        table[i] = steps::truncToInt32(double(a * w));
    }
}

void grainPass(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const int64_t (&amount)[3]) {
    std::array<int32_t, 3 * steps::fast::kToneEntries> tables;
    for (int k = 0; k < 3; ++k) buildToning(tables.data() + k * steps::fast::kToneEntries, amount[k]);
    steps::fast::cGrain grain;
    grain.tables = tables.data();
    steps::fast::walkGrain(src, dst, grain);
}

}  // namespace

void cStep3::Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) {
    if (src == nullptr || dst == nullptr) return;
    switch (mode) {
        case 1:
            gradePass(src, dst, gradeMix);
            return;
        case 2:
            saturationPass(src, dst, saturationPercent, warmthPercent);
            return;
        case 3: {
            const int64_t base = int64_t(shiftBase3) - 228;
            const int64_t amount[3] = {shiftLevelR3 + base, shiftLevelG3 + base, shiftLevelB3 + base};
            shiftPass(src, dst, shiftStrength3, amount);
            return;
        }
        case 4: {
            const int64_t base = int64_t(shiftBase4) + 28;
            const int64_t amount[3] = {base - shiftLevelR4, base - shiftLevelG4, base - shiftLevelB4};
            shiftPass(src, dst, shiftStrength4, amount);
            return;
        }
        case 5: {
            // Channel weights of the four tonings; a selector outside 0..3 tones nothing (grain only).
            static constexpr int64_t kToning[4][3] = {{20, 10, -20}, {20, -24, 26}, {-20, 24, -26}, {-20, -10, 20}};
            const int32_t strengths[4] = {toneAmount0, toneAmount1, toneAmount2, toneAmount3};
            int64_t amount[3] = {0, 0, 0};
            if (toneSelector >= 0 && toneSelector <= 3)
                for (int k = 0; k < 3; ++k)
                    amount[k] = (kToning[toneSelector][k] * strengths[toneSelector]) / 100;
            grainPass(src, dst, amount);
            return;
        }
        default:
            // Anything else (including a stray 0 or a negative mode) hands the input on.
            src->copyTo(dst);
            return;
    }
}
