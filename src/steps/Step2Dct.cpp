#include "steps/Step2Dct.h"

#include <algorithm>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"

namespace ops = KERNEL::ops;

namespace step2 {

namespace {

constexpr int N = kDctSide;
constexpr int32_t kPad = kDctReach;
// The orthonormal DCT-II matrix times 2^12, rounded. With L centred (|x| <= 2^15) no sum of a pass
// leaves 31 bits: a row's magnitudes add up to 10500, the passes keep the norm of the window.
constexpr int kShift = 12;
constexpr int32_t kHalf = 1 << (kShift - 1);
constexpr int32_t kC[N][N] = {
    {1448, 1448, 1448, 1448, 1448, 1448, 1448, 1448},
    {2009, 1703, 1138, 400, -400, -1138, -1703, -2009},
    {1892, 784, -784, -1892, -1892, -784, 784, 1892},
    {1703, -400, -2009, -1138, 1138, 2009, 400, -1703},
    {1448, -1448, -1448, 1448, 1448, -1448, -1448, 1448},
    {1138, -2009, 400, 1703, -1703, -400, 2009, -1138},
    {784, -1892, 1892, -784, -784, 1892, -1892, 784},
    {400, -1138, 1703, -2009, 2009, -1703, 1138, -400},
};
constexpr int32_t kCentre = 32768;
// A window that keeps k coefficients weighs kWeight / k.
constexpr int32_t kWeight = 1 << 12;

// L taken within 0..65535 and centred, over the stored grid padded by the reach on every side (the
// cursor rule: the edge pixel repeats). Shared read-only by the bands.
struct cPlane {
    int32_t W = 0, H = 0, stride = 0;
    int32_t parityX = 0, parityY = 0;  // stored index of the first window column / row at even image places
    std::vector<int32_t> v;
    const int32_t* row(int32_t r) const { return v.data() + size_t(r + kPad) * size_t(stride) + kPad; }
};

[[gnu::always_inline]] inline int32_t rounded(int32_t v) { return (v + kHalf) >> kShift; }

// One window at p (rows `stride` apart): forward DCT, drop what lies below the threshold of its
// brightness, inverse; x gets the window back and the result is how many coefficients it kept.
[[gnu::always_inline]] inline int32_t shrinkWindow(const int32_t* p, size_t stride, const cDctThresholds& t,
                                                   int32_t (&x)[N][N]) {
    int32_t a[N][N], y[N][N];
    for (int k = 0; k < N; ++k) {  // columns
        int32_t s[N] = {};
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) s[j] += kC[k][i] * p[size_t(i) * stride + size_t(j)];
        for (int j = 0; j < N; ++j) a[k][j] = rounded(s[j]);
    }
    for (int k = 0; k < N; ++k) {  // rows
        int32_t s[N] = {};
        for (int j = 0; j < N; ++j)
            for (int l = 0; l < N; ++l) s[l] += a[k][j] * kC[l][j];
        for (int l = 0; l < N; ++l) y[k][l] = rounded(s[l]);
    }
    // The DC term is 8 times the window's mean.
    const int32_t band = std::clamp((y[0][0] + 8 * kCentre) >> 11, 0, cDctThresholds::kBands - 1);
    const int32_t thr = t.byBand[size_t(band)];
    int32_t kept = 0;
    for (int k = 0; k < N; ++k)
        for (int l = 0; l < N; ++l) {
            const int32_t v = y[k][l];
            const bool keep = (v < 0 ? -v : v) >= thr || (k == 0 && l == 0);
            kept += keep;
            y[k][l] = keep ? v : 0;
        }
    for (int k = 0; k < N; ++k) {  // rows back
        int32_t s[N] = {};
        for (int l = 0; l < N; ++l)
            for (int j = 0; j < N; ++j) s[j] += y[k][l] * kC[l][j];
        for (int j = 0; j < N; ++j) a[k][j] = rounded(s[j]);
    }
    for (int i = 0; i < N; ++i) {  // columns back
        int32_t s[N] = {};
        for (int k = 0; k < N; ++k)
            for (int j = 0; j < N; ++j) s[j] += kC[k][i] * a[k][j];
        for (int j = 0; j < N; ++j) x[i][j] = rounded(s[j]);
    }
    return kept;
}

struct cScratch {
    std::vector<int64_t> sum;
    std::vector<int32_t> weight;
};
thread_local cScratch tScratch;

// Result rows [r0, r1) of columns [c0, c1) into out (rows `outStride` apart, column c0 first): every
// window over them, each computed whole, so a band's result does not depend on where it starts.
NOCTIVA_LINE_CLONES void shrinkBand(const cPlane& P, const cDctThresholds& t, int32_t r0, int32_t r1, int32_t c0,
                                    int32_t c1, int32_t* out, size_t outStride) {
    // Columns of the sums run from the first window's to the last one's end.
    const int32_t wx0 = c0 - kPad + ((c0 - kPad - P.parityX) & 1), wy0 = r0 - kPad + ((r0 - kPad - P.parityY) & 1);
    const int32_t cols = c1 - wx0 + N;
    cScratch& s = tScratch;
    s.sum.assign(size_t(r1 - r0) * size_t(cols), 0);
    s.weight.assign(size_t(r1 - r0) * size_t(cols), 0);
    int32_t x[N][N];
    for (int32_t wy = wy0; wy < r1; wy += 2) {
        const int32_t i0 = std::max(0, r0 - wy), i1 = std::min(N, r1 - wy);
        const int32_t* top = P.row(wy);
        for (int32_t wx = wx0; wx < c1; wx += 2) {
            const int32_t kept = shrinkWindow(top + wx, size_t(P.stride), t, x);
            const int32_t w = kWeight / kept;
            for (int32_t i = i0; i < i1; ++i) {
                const size_t at = size_t(wy + i - r0) * size_t(cols) + size_t(wx - wx0);
                int64_t* sum = s.sum.data() + at;
                int32_t* weight = s.weight.data() + at;
                for (int j = 0; j < N; ++j) {
                    sum[j] += int64_t(w) * x[i][j];
                    weight[j] += w;
                }
            }
        }
    }
    for (int32_t r = r0; r < r1; ++r) {
        const int64_t* sum = s.sum.data() + size_t(r - r0) * size_t(cols) + size_t(c0 - wx0);
        const int32_t* weight = s.weight.data() + size_t(r - r0) * size_t(cols) + size_t(c0 - wx0);
        int32_t* o = out + size_t(r - r0) * outStride;
        for (int32_t c = 0; c < c1 - c0; ++c) {
            // Rounded to the nearest, halves up; every pixel has four windows' weight at least.
            const int64_t num = 2 * sum[c] + weight[c], den = 2 * int64_t(weight[c]);
            const int64_t q = num >= 0 ? num / den : -((-num + den - 1) / den);
            o[c] = int32_t(std::clamp<int64_t>(q + kCentre, 0, 65535));
        }
    }
}

}  // namespace

cDctThresholds cDctThresholds::forLevel(int64_t level) {
    cDctThresholds t;
    level = std::clamp<int64_t>(level, 0, 65535);
    for (int b = 0; b < kBands; ++b) {
        const int64_t dark = 65536 - (int64_t(b) * 256 + 128);  // 1 - L, in 2^-16
        const int64_t gain = 1024 + ((2048 * dark * dark) >> 32);
        t.byBand[size_t(b)] = int32_t(27 * 16 * level * gain / (10 * 1024));
    }
    return t;
}

cDctShrunkL::cDctShrunkL(const KERNEL::cPixelBlock* src, const cDctThresholds& t) {
    if (!ops::usable(src)) return;
    s = src->sampling;
    frame = src->innerRect;
    const int32_t nx = ops::stepCount(frame.x0, frame.x1, s), ny = ops::stepCount(frame.y0, frame.y1, s);
    if (nx <= 0 || ny <= 0) return;
    ax = ops::xAxis(src);
    ay = ops::yAxis(src);
    outer = src->outerRect;
    // The stored pixels the frame falls on.
    c0 = ax.clamp(ax.rel(frame.x0, s));
    r0 = ay.clamp(ay.rel(frame.y0, s));
    W = ax.clamp(ax.rel(frame.x0 + (nx - 1) * s, s)) + 1 - c0;
    H = ay.clamp(ay.rel(frame.y0 + (ny - 1) * s, s)) + 1 - r0;

    cPlane P;
    P.W = ax.size;
    P.H = ay.size;
    P.stride = P.W + 2 * kPad;
    P.parityX = ax.origin & 1;
    P.parityY = ay.origin & 1;
    P.v.resize(size_t(P.H + 2 * kPad) * size_t(P.stride));
    ops::parallelItems(P.H + 2 * kPad, 8, P.stride, [&](int, int32_t b, int32_t e) {
        for (int32_t r = b; r < e; ++r) {
            const uint8_t* line = src->data + size_t(ay.clamp(r - kPad)) * src->rowBytes;
            int32_t* to = P.v.data() + size_t(r) * size_t(P.stride);
            for (int32_t c = 0; c < P.stride; ++c) {
                const int32_t L = *reinterpret_cast<const int32_t*>(line + size_t(ax.clamp(c - kPad)) * src->bytesPerPixel);
                to[c] = std::clamp(L, 0, 65535) - kCentre;
            }
        }
    });

    // One band on the reference path; with the fast paths on, a few per thread (each recomputes the
    // windows its first rows share with the band above).
    result.resize(size_t(W) * size_t(H));
    const int32_t bands = ops::fastEnabled() ? std::clamp(H / 32, 1, 2 * ops::fastThreads()) : 1;
    ops::parallelItems(bands, 1, int64_t(W) * H, [&](int, int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) {
            const int32_t a = r0 + int32_t(int64_t(H) * i / bands), z = r0 + int32_t(int64_t(H) * (i + 1) / bands);
            shrinkBand(P, t, a, z, c0, c0 + W, result.data() + size_t(a - r0) * size_t(W), size_t(W));
        }
    });
}

void cDctShrunkL::writeL(KERNEL::cPixelBlock* dst) const {
    if (result.empty() || !ops::usable(dst)) return;
    if (ops::fastEnabled() && dst->outerRect == outer && dst->sampling == s) {
        for (int32_t r = 0; r < H; ++r) {
            uint8_t* line = dst->data + size_t(r0 + r) * dst->rowBytes + size_t(c0) * dst->bytesPerPixel;
            const int32_t* from = result.data() + size_t(r) * size_t(W);
            for (int32_t c = 0; c < W; ++c) *reinterpret_cast<int32_t*>(line + size_t(c) * dst->bytesPerPixel) = from[c];
        }
        return;
    }
    // Each position of the frame takes the result of the stored pixel it falls on.
    for (int32_t y = frame.y0; y < frame.y1; y += s)
        for (int32_t x = frame.x0; x < frame.x1; x += s)
            *reinterpret_cast<int32_t*>(ops::neighbourAt(dst, x, y, 0, 0)) =
                result[size_t(ay.clamp(ay.rel(y, s)) - r0) * size_t(W) + size_t(ax.clamp(ax.rel(x, s)) - c0)];
}

}  // namespace step2
