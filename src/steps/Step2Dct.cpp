#include "steps/Step2Dct.h"

#include <algorithm>
#include <array>
#include <cstring>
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

// Every row of the matrix is even or odd about its middle, kC[k][7 - i] = (-1)^k kC[k][i]: each
// pass adds or subtracts the mirrored pairs first and needs half the products for the same sums.
constexpr bool mirrored() {
    for (int k = 0; k < N; ++k)
        for (int i = 0; i < N; ++i)
            if (kC[k][N - 1 - i] != (k % 2 == 0 ? kC[k][i] : -kC[k][i])) return false;
    return true;
}
static_assert(mirrored());
constexpr int kHalfN = N / 2;

}  // namespace

// L taken within 0..65535 and centred, over the stored grid padded by the reach on every side (the
// cursor rule: the edge pixel repeats). Shared read-only by the bands.
struct cPlane {
    int32_t W = 0, H = 0, stride = 0;
    int32_t parityX = 0, parityY = 0;  // parity of the stored indices where windows start: even image places
    std::vector<int32_t> v;
    const int32_t* row(int32_t r) const { return v.data() + size_t(r + kPad) * size_t(stride) + kPad; }
};

namespace {

inline int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Eight windows side by side (at every second column) go through the same integer steps at once,
// one per lane. With the columns split by parity, window n's column j sits at n + j / 2 of j's
// parity plane, so the lanes of a window column lie side by side in memory.
constexpr int kLanes = 8;
typedef int32_t tLanes __attribute__((vector_size(4 * kLanes)));
typedef int64_t tWideLanes __attribute__((vector_size(8 * kLanes)));
// The helpers taking lanes are always inlined: no call passes them in registers.
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::always_inline]] inline tLanes lanesAt(const int32_t* p) {
    tLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void storeLanes(int32_t* p, const tLanes& v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline tLanes rounded(tLanes v) { return (v + kHalf) >> kShift; }
// The weight of a window by the coefficients it kept.
constexpr std::array<int32_t, N * N + 1> kWeightOf = [] {
    std::array<int32_t, N * N + 1> w{};
    for (int k = 1; k <= N * N; ++k) w[size_t(k)] = kWeight / k;
    return w;
}();

// The column transform of a window row: a[k][c] for the 8 rows at p (rows `stride` apart), columns
// [0, n) (n a multiple of the lanes), and the columns' sums. Windows side by side share them.
[[gnu::always_inline]] inline void columnTransform(const int32_t* p, size_t stride, int32_t n, int32_t* a, size_t aStride,
                                                   int32_t* sums) {
    for (int32_t c = 0; c < n; c += kLanes) {
        tLanes e[kHalfN], o[kHalfN];
        for (int i = 0; i < kHalfN; ++i) {
            const tLanes x = lanesAt(p + size_t(i) * stride + size_t(c)), y = lanesAt(p + size_t(N - 1 - i) * stride + size_t(c));
            e[i] = x + y;
            o[i] = x - y;
        }
        storeLanes(sums + c, e[0] + e[1] + e[2] + e[3]);
        for (int k = 0; k < N; ++k) {
            const tLanes* h = k % 2 == 0 ? e : o;
            tLanes s = kC[k][0] * h[0];
            for (int i = 1; i < kHalfN; ++i) s += kC[k][i] * h[i];
            storeLanes(a + size_t(k) * aStride + size_t(c), rounded(s));
        }
    }
}

// Eight windows from their column transforms (a: the window column j of row k at
// a[(2 k + j % 2) * plane + j / 2], lane by lane) and their sums: the row transform, drop what lies
// below the threshold of each one's brightness, inverse; x gets the windows back, the result is how
// many coefficients each kept.
[[gnu::always_inline]] inline tLanes shrinkWindows(const int32_t* a, size_t plane, tLanes sum, const cDctThresholds& t,
                                                   tLanes (&x)[N][N]) {
    tLanes y[N][N];
    for (int k = 0; k < N; ++k) {  // rows
        tLanes e[kHalfN], o[kHalfN];
        for (int j = 0; j < kHalfN; ++j) {
            const int m = N - 1 - j;
            const tLanes u = lanesAt(a + size_t(2 * k + j % 2) * plane + size_t(j / 2));
            const tLanes v = lanesAt(a + size_t(2 * k + m % 2) * plane + size_t(m / 2));
            e[j] = u + v;
            o[j] = u - v;
        }
        for (int l = 0; l < N; ++l) {
            const tLanes* h = l % 2 == 0 ? e : o;
            tLanes s = kC[l][0] * h[0];
            for (int j = 1; j < kHalfN; ++j) s += kC[l][j] * h[j];
            y[k][l] = rounded(s);
        }
    }
    // The DC term goes back as the window's exact mean (the other rows of the matrix add up to 0
    // exactly, so a flat window comes back as it was).
    const tLanes mean = (sum + N * N / 2) >> 6;
    tLanes thr;
    for (int m = 0; m < kLanes; ++m)
        thr[m] = t.byBand[size_t(std::clamp((mean[m] + kCentre) >> 8, 0, cDctThresholds::kBands - 1))];
    y[0][0] = tLanes{};
    tLanes kept = tLanes{} + 1;  // the mean is kept
    bool rowKept[N];
    for (int k = 0; k < N; ++k) {
        tLanes any{};
        for (int l = k == 0 ? 1 : 0; l < N; ++l) {
            const tLanes v = y[k][l], sign = v >> 31;
            const tLanes keep = ((v ^ sign) - sign) >= thr;  // -1 where kept
            kept -= keep;
            y[k][l] = v & keep;
            any |= y[k][l];
        }
        int32_t anyLane = 0;
        for (int m = 0; m < kLanes; ++m) anyLane |= any[m];
        rowKept[k] = anyLane != 0;
    }
    // A row with nothing kept transforms to 0 (rounded(0) == 0): both passes back skip it.
    tLanes z[N][N];
    for (int k = 0; k < N; ++k) {  // rows back
        if (!rowKept[k]) continue;
        for (int j = 0; j < kHalfN; ++j) {
            tLanes even = kC[0][j] * y[k][0], odd = kC[1][j] * y[k][1];
            for (int l = 2; l < N; l += 2) {
                even += kC[l][j] * y[k][l];
                odd += kC[l + 1][j] * y[k][l + 1];
            }
            z[k][j] = rounded(even + odd);
            z[k][N - 1 - j] = rounded(even - odd);
        }
    }
    int evenRows[kHalfN], oddRows[kHalfN], evens = 0, odds = 0;
    for (int k = 0; k < N; k += 2) {
        if (rowKept[k]) evenRows[evens++] = k;
        if (rowKept[k + 1]) oddRows[odds++] = k + 1;
    }
    for (int i = 0; i < kHalfN; ++i)  // columns back
        for (int j = 0; j < N; ++j) {
            tLanes even{}, odd{};
            for (int e = 0; e < evens; ++e) even += kC[evenRows[e]][i] * z[evenRows[e]][j];
            for (int o = 0; o < odds; ++o) odd += kC[oddRows[o]][i] * z[oddRows[o]][j];
            x[i][j] = rounded(even + odd) + mean;
            x[N - 1 - i][j] = rounded(even - odd) + mean;
        }
    return kept;
}

struct cScratch {
    std::vector<int32_t> rows, columns;
    std::vector<int64_t> sum;
    std::vector<int32_t> weight;
};
thread_local cScratch tScratch;

// Result rows [r0, r1) of columns [c0, c1) into out (rows `outStride` apart, column c0 first): every
// window over them, each computed whole, so a band's result does not depend on where it starts.
// The sums and weights are kept split by parity as the column transforms are.
NOCTIVA_LINE_CLONES void shrinkBand(const cPlane& P, const cDctThresholds& t, int32_t r0, int32_t r1, int32_t c0,
                                    int32_t c1, int32_t* out, size_t outStride) {
    // Columns run from the first window's to the last one's end: the last window starts before
    // c1, so its end is c1 + N - 2 at most, inside the plane's padding. The lanes past the last
    // window read zeros and add only to columns past c1.
    const int32_t wx0 = c0 - kPad + ((c0 - kPad - P.parityX) & 1), wy0 = r0 - kPad + ((r0 - kPad - P.parityY) & 1);
    const int32_t cols = c1 - wx0 + N - 1;
    const int32_t windows = (c1 - wx0 + 1) / 2, lanes = (windows + kLanes - 1) / kLanes * kLanes;
    const int32_t half = lanes + kLanes;  // a parity plane's row
    const size_t plane = size_t(half), rowPlanes = 2 * plane;
    cScratch& s = tScratch;
    s.sum.assign(size_t(r1 - r0) * rowPlanes, 0);
    s.weight.assign(size_t(r1 - r0) * rowPlanes, 0);
    s.rows.assign(size_t(N) * rowPlanes, 0);
    s.columns.resize(size_t(N + 1) * rowPlanes);
    int32_t* sums = s.columns.data() + size_t(N) * rowPlanes;
    tLanes x[N][N];
    for (int32_t wy = wy0; wy < r1; wy += 2) {
        const int32_t i0 = std::max(0, r0 - wy), i1 = std::min(N, r1 - wy);
        for (int i = 0; i < N; ++i) {
            const int32_t* from = P.row(wy + i) + wx0;
            int32_t *even = s.rows.data() + size_t(i) * rowPlanes, *odd = even + plane;
            for (int32_t c = 0; c < cols / 2; ++c) {
                even[c] = from[2 * c];
                odd[c] = from[2 * c + 1];
            }
            if (cols % 2 != 0) even[cols / 2] = from[cols - 1];
        }
        for (int p = 0; p < 2; ++p)
            columnTransform(s.rows.data() + size_t(p) * plane, rowPlanes, half, s.columns.data() + size_t(p) * plane,
                            rowPlanes, sums + size_t(p) * plane);
        for (int32_t g = 0; g < lanes; g += kLanes) {
            tLanes sum{};
            for (int j = 0; j < N; ++j) sum += lanesAt(sums + size_t(j % 2) * plane + size_t(g + j / 2));
            const tLanes kept = shrinkWindows(s.columns.data() + g, plane, sum, t, x);
            tLanes w;
            for (int m = 0; m < kLanes; ++m) w[m] = kWeightOf[size_t(kept[m])];
            for (int32_t i = i0; i < i1; ++i)
                for (int j = 0; j < N; ++j) {
                    const size_t at = size_t(wy + i - r0) * rowPlanes + size_t(j % 2) * plane + size_t(g + j / 2);
                    tWideLanes sum;
                    std::memcpy(&sum, s.sum.data() + at, sizeof sum);
                    // w x from two products within 32 bits: w <= 2^12, x's halves below 2^16 in size.
                    const tLanes low = x[i][j] & 0xffff, high = x[i][j] >> 16;
                    sum += (__builtin_convertvector(w * high, tWideLanes) << 16) + __builtin_convertvector(w * low, tWideLanes);
                    std::memcpy(s.sum.data() + at, &sum, sizeof sum);
                    const tLanes weight = lanesAt(s.weight.data() + at) + w;
                    storeLanes(s.weight.data() + at, weight);
                }
        }
    }
    for (int32_t r = r0; r < r1; ++r) {
        const int64_t* sum = s.sum.data() + size_t(r - r0) * rowPlanes;
        const int32_t* weight = s.weight.data() + size_t(r - r0) * rowPlanes;
        int32_t* o = out + size_t(r - r0) * outStride;
        for (int32_t c = c0; c < c1; ++c) {
            const size_t at = size_t((c - wx0) % 2) * plane + size_t((c - wx0) / 2);
            // Rounded to the nearest, halves up; every pixel has four windows' weight at least.
            const int64_t q = floorDiv(2 * sum[at] + weight[at], 2 * int64_t(weight[at]));
            o[c - c0] = int32_t(std::clamp<int64_t>(q + kCentre, 0, 65535));
        }
    }
}


// Box sums over (2r + 1)^2 windows of the K values at (row, col) (values(row, col), int64 each),
// reads clamped to the stored grid, over rows [y0, y1) and columns [x0, x1) of it: done(i, sums)
// gets the K sums of row i (from y0) as it is done, on the thread that did it. Exact integers, so a
// row's sums do not depend on the rows the thread started from. A row's values are read once, all K
// together, and summed along the row into a ring of the last 2r + 2 rows, whose columns the running
// sums follow: nothing of the size of the area is written. One band of rows on the reference
// path, one per thread on the fast paths (each starts its own ring).
struct cBoxScratch {
    std::vector<int64_t> line, ring, sums;
};
thread_local cBoxScratch tBoxScratch;  // kept from tile to tile; box sums never nest
template <size_t K, class Values, class Done>
void boxSums(int32_t r, const ops::cAxis& ax, const ops::cAxis& ay, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
             const Values& values, const Done& done) {
    const int32_t w = x1 - x0, h = y1 - y0, n = 2 * r + 1, slots = n + 1;
    if (w <= 0 || h <= 0) return;
    const size_t span = size_t(w + 2 * r);
    const int32_t bands = ops::fastEnabled() ? std::clamp(h / (4 * n), 1, ops::fastThreads()) : 1;
    ops::parallelItems(bands, 1, int64_t(w) * (h + 2 * r) * int64_t(K) / bands, [&](int, int32_t band, int32_t bandEnd) {
        cBoxScratch& scratch = tBoxScratch;  // the running thread's
        std::vector<int64_t> &line = scratch.line, &ring = scratch.ring, &sums = scratch.sums;
        line.resize(K * span);
        ring.resize(K * size_t(slots) * size_t(w));
        sums.resize(K * size_t(w));
        std::array<const int64_t*, K> rowSums;
        for (size_t k = 0; k < K; ++k) rowSums[k] = sums.data() + k * size_t(w);
        auto slot = [&](size_t k, int32_t i) { return ring.data() + (k * size_t(slots) + size_t(i % slots)) * size_t(w); };
        auto across = [&](int32_t i) {  // window row i (from y0 - r) along the row, into its slot
            const int32_t row = ay.clamp(y0 - r + i);
            for (size_t c = 0; c < span; ++c) {
                const std::array<int64_t, K> v = values(row, ax.clamp(x0 - r + int32_t(c)));
                for (size_t k = 0; k < K; ++k) line[k * span + c] = v[k];
            }
            for (size_t k = 0; k < K; ++k) {
                const int64_t* v = line.data() + k * span;
                int64_t sum = 0;
                for (int32_t d = 0; d < n; ++d) sum += v[d];
                int64_t* o = slot(k, i);
                o[0] = sum;
                for (int32_t c = 1; c < w; ++c) {
                    sum += v[c + n - 1] - v[c - 1];
                    o[c] = sum;
                }
            }
        };
        for (int32_t part = band; part < bandEnd; ++part) {
            const int32_t b = int32_t(int64_t(h) * part / bands), e = int32_t(int64_t(h) * (part + 1) / bands);
            for (int32_t i = b; i < b + 2 * r; ++i) across(i);
            for (int32_t i = b; i < e; ++i) {
                across(i + 2 * r);
                for (size_t k = 0; k < K; ++k) {
                    int64_t* o = sums.data() + k * size_t(w);
                    if (i == b) {
                        std::copy_n(slot(k, i), w, o);
                        for (int32_t d = 1; d < n; ++d) {
                            const int64_t* in = slot(k, i + d);
                            for (int32_t c = 0; c < w; ++c) o[c] += in[c];
                        }
                        continue;
                    }
                    const int64_t *in = slot(k, i + 2 * r), *gone = slot(k, i - 1);
                    for (int32_t c = 0; c < w; ++c) o[c] += in[c] - gone[c];
                }
                done(i, rowSums);
            }
        }
    });
}

}  // namespace

cDctThresholds cDctThresholds::forLevel(int64_t level) {
    cDctThresholds t;
    level = std::clamp<int64_t>(level, 0, 65535);
    t.level = level;
    for (int b = 0; b < kBands; ++b) {
        const int64_t dark = 65536 - (int64_t(b) * 256 + 128);  // 1 - L, in 2^-16
        const int64_t gain = 1024 + ((2048 * dark * dark) >> 32);
        t.gain[size_t(b)] = int32_t(gain);
        t.byBand[size_t(b)] = int32_t(27 * 16 * level * gain / (10 * 1024));
    }
    return t;
}

void lineOfWindow(int64_t n, int64_t sI, int64_t sII, int64_t sP, int64_t sIP, double nneps, int64_t& slope,
                  int64_t& offset) {
    const int64_t cov = n * sIP - sI * sP, var = n * sII - sI * sI;
    const double den = double(var) + nneps;
    const double a = den > 0 ? std::clamp(double(cov) / den, -double(kMaxSlope), double(kMaxSlope)) : 0.0;
    slope = int64_t(a * double(kSlopeOne) + (a < 0 ? -0.5 : 0.5));  // to the nearest, halves away from 0
    offset = sP * kSlopeOne - slope * sI;
}

int32_t chromaOfLines(int64_t n, int64_t slopes, int64_t offsets, int64_t L) {
    const int64_t d = n * n * kSlopeOne;
    return int32_t(std::clamp<int64_t>(floorDiv(2 * (n * slopes * L + offsets) + d, 2 * d), 0, 65535));
}

int32_t withResidual(int64_t guided, int64_t residual, int64_t energy, int64_t floor) {
    const int64_t above = energy - floor;
    if (above <= 0 || energy <= 0) return int32_t(guided);
    // |residual| < 2^16 and energy < 2^39 over the windows: the product stays in 63 bits.
    const int64_t back = floorDiv(2 * residual * above + energy, 2 * energy);
    return int32_t(std::clamp<int64_t>(guided + back, 0, 65535));
}

cDctGuided::cDctGuided(const KERNEL::cPixelBlock* src, int64_t level, int32_t chromaRadius) {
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
    const int32_t r = std::clamp(chromaRadius, 0, kMaxChromaRadius);
    level = std::clamp<int64_t>(level, 0, 65535);

    // The calling thread's, kept from tile to tile as the sums' buffers are (fresh pages cost more
    // than filling them); every field is set here.
    thread_local cPlane tPlane;
    cPlane& P = tPlane;
    P.W = ax.size;
    P.H = ay.size;
    P.stride = P.W + 2 * kPad;
    P.parityX = ax.origin & 1;
    P.parityY = ay.origin & 1;
    P.v.resize(size_t(P.H + 2 * kPad) * size_t(P.stride));
    ops::parallelItems(P.H + 2 * kPad, 8, P.stride, [&](int, int32_t b, int32_t e) {
        for (int32_t y = b; y < e; ++y) {
            const uint8_t* line = src->data + size_t(ay.clamp(y - kPad)) * src->rowBytes;
            int32_t* to = P.v.data() + size_t(y) * size_t(P.stride);
            for (int32_t c = 0; c < P.stride; ++c) {
                const int32_t L = *reinterpret_cast<const int32_t*>(line + size_t(ax.clamp(c - kPad)) * src->bytesPerPixel);
                to[c] = std::clamp(L, 0, 65535) - kCentre;
            }
        }
    });

    // Shrunk L wherever the chroma's windows read it: the frame's pixels and 2r + the residual's
    // radius around them. One
    // band on the reference path; with the fast paths on, one per thread (each recomputes the
    // windows its first rows share with the band above).
    const int32_t reach = 2 * r + kDctResidualRadius;
    gx0 = std::max(c0 - reach, 0);
    gy0 = std::max(r0 - reach, 0);
    gW = std::min(c0 + W + reach, ax.size) - gx0;
    gH = std::min(r0 + H + reach, ay.size) - gy0;
    L.resize(size_t(gW) * size_t(gH));
    const cDctThresholds t = cDctThresholds::forLevel(level);
    const int32_t bands = ops::fastEnabled() ? std::clamp(gH / 32, 1, ops::fastThreads()) : 1;
    ops::parallelItems(bands, 1, int64_t(gW) * gH, [&](int, int32_t b, int32_t e) {
        for (int32_t i = b; i < e; ++i) {
            const int32_t y0 = gy0 + int32_t(int64_t(gH) * i / bands), y1 = gy0 + int32_t(int64_t(gH) * (i + 1) / bands);
            shrinkBand(P, t, y0, y1, gx0, gx0 + gW, L.data() + size_t(y0 - gy0) * size_t(gW), size_t(gW));
        }
    });
    restoreL(P, t, kLumaNoisePerLevel);
    if (r == 0) return;
    guide(src, r, (19 * level) * (19 * level), t, kChromaNoisePerLevel);
}

// L at the frame's pixels: the shrunk L and what the shrinkage took where that stands above the noise.
void cDctGuided::restoreL(const cPlane& P, const cDctThresholds& t, int64_t perLevel) {
    constexpr int32_t q = kDctResidualRadius;
    constexpr int64_t nq = (2 * q + 1) * (2 * q + 1);
    auto taken = [&](int32_t y, int32_t x) {
        return int64_t(P.row(y)[x]) + kCentre - int64_t(L[size_t(y - gy0) * size_t(gW) + size_t(x - gx0)]);
    };
    const ops::cAxis gx{ax.origin + gx0, gW}, gy{ay.origin + gy0, gH};
    frameL.resize(size_t(W) * size_t(H));
    boxSums<1>(
        q, gx, gy, c0 - gx0, c0 - gx0 + W, r0 - gy0, r0 - gy0 + H,
        [&](int32_t y, int32_t x) {
            const int64_t v = taken(gy0 + y, gx0 + x);
            return std::array{v * v};
        },
        [&](int32_t y, const std::array<const int64_t*, 1>& energy) {
            for (int32_t x = 0; x < W; ++x) {
                const int64_t shrunk = L[size_t(r0 + y - gy0) * size_t(gW) + size_t(c0 + x - gx0)];
                const int64_t sigma = t.sigmaAt(shrunk, perLevel);
                frameL[size_t(y) * size_t(W) + size_t(x)] =
                    withResidual(shrunk, taken(r0 + y, c0 + x), energy[0][x], nq * sigma * sigma);
            }
        });
}

// a and b by the guided filter on the shrunk L: in each window the least-squares line of the chroma
// on L, its slope held down by eps (what noise of this level gives), so chroma follows L's edges
// and is flattened where L is flat; each pixel takes the mean of its windows' lines. Then what the
// lines leave out comes back where it stands above the noise (chromaWithResidual).
void cDctGuided::guide(const KERNEL::cPixelBlock* src, int32_t r, int64_t eps, const cDctThresholds& t,
                       int64_t perLevel) {
    auto I = [&](int32_t y, int32_t x) { return int64_t(L[size_t(y - gy0) * size_t(gW) + size_t(x - gx0)]); };
    auto chroma = [&](int32_t y, int32_t x, int k) {
        const int32_t v = *reinterpret_cast<const int32_t*>(src->data + size_t(y) * src->rowBytes + size_t(x) * src->bytesPerPixel + 4 * size_t(k));
        return int64_t(std::clamp(v, 0, 65535));
    };
    constexpr int32_t q = kDctResidualRadius;
    // The guided chroma over the frame's pixels and q around them (clamped to the grid), where the
    // residual's windows read it.
    const int32_t ex0 = std::max(c0 - q, 0), ey0 = std::max(r0 - q, 0);
    const int32_t eW = std::min(c0 + W + q, ax.size) - ex0, eH = std::min(r0 + H + q, ay.size) - ey0;
    // The lines of the windows centred there and r around them.
    const int32_t x0 = std::max(ex0 - r, 0), y0 = std::max(ey0 - r, 0);
    const int32_t w = std::min(ex0 + eW + r, ax.size) - x0, h = std::min(ey0 + eH + r, ay.size) - y0;
    const int64_t n = int64_t(2 * r + 1) * (2 * r + 1);
    // Both chroma channels go through each pass together: three passes (each a wait for the
    // slowest thread) rather than seven, and L's sums are read where they are made.
    // The calling thread's, kept from tile to tile as in boxSums.
    thread_local std::array<std::vector<int64_t>, 4> tLines;
    thread_local std::array<std::vector<int32_t>, 4> tGuided;
    // Plain references, not a structured binding: clang cannot capture those in the lambdas below.
    auto &slopeA = tLines[0], &offsetA = tLines[1], &slopeB = tLines[2], &offsetB = tLines[3];
    auto &guidedA = tGuided[0], &residualA = tGuided[1], &guidedB = tGuided[2], &residualB = tGuided[3];
    for (auto& v : tLines) v.resize(size_t(w) * size_t(h));
    for (auto& v : tGuided) v.resize(size_t(eW) * size_t(eH));
    const double nneps = double(n) * double(n) * double(eps);
    boxSums<6>(
        r, ax, ay, x0, x0 + w, y0, y0 + h,
        [&](int32_t y, int32_t x) {
            const int64_t i = I(y, x), a = chroma(y, x, 1), b = chroma(y, x, 2);
            return std::array{i, i * i, a, i * a, b, i * b};
        },
        [&](int32_t y, const std::array<const int64_t*, 6>& sums) {
            for (int32_t x = 0; x < w; ++x) {
                const size_t i = size_t(y) * size_t(w) + size_t(x);
                lineOfWindow(n, sums[0][x], sums[1][x], sums[2][x], sums[3][x], nneps, slopeA[i], offsetA[i]);
                lineOfWindow(n, sums[0][x], sums[1][x], sums[4][x], sums[5][x], nneps, slopeB[i], offsetB[i]);
            }
        });
    // The lines are known over [x0, x0 + w) x [y0, y0 + h); the windows over the guided chroma's
    // pixels read inside it.
    const ops::cAxis lx{ax.origin + x0, w}, ly{ay.origin + y0, h};
    boxSums<4>(
        r, lx, ly, ex0 - x0, ex0 - x0 + eW, ey0 - y0, ey0 - y0 + eH,
        [&](int32_t y, int32_t x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            return std::array{slopeA[i], offsetA[i], slopeB[i], offsetB[i]};
        },
        [&](int32_t y, const std::array<const int64_t*, 4>& sums) {
            for (int32_t x = 0; x < eW; ++x) {
                const size_t i = size_t(y) * size_t(eW) + size_t(x);
                const int64_t L = I(ey0 + y, ex0 + x);
                guidedA[i] = chromaOfLines(n, sums[0][x], sums[1][x], L);
                residualA[i] = chroma(ey0 + y, ex0 + x, 1) - guidedA[i];
                guidedB[i] = chromaOfLines(n, sums[2][x], sums[3][x], L);
                residualB[i] = chroma(ey0 + y, ex0 + x, 2) - guidedB[i];
            }
        });
    const ops::cAxis rx{ax.origin + ex0, eW}, ry{ay.origin + ey0, eH};
    constexpr int64_t nq = (2 * q + 1) * (2 * q + 1);
    A.resize(size_t(W) * size_t(H));
    B.resize(size_t(W) * size_t(H));
    boxSums<2>(
        q, rx, ry, c0 - ex0, c0 - ex0 + W, r0 - ey0, r0 - ey0 + H,
        [&](int32_t y, int32_t x) {
            const size_t i = size_t(y) * size_t(eW) + size_t(x);
            const int64_t a = residualA[i], b = residualB[i];
            return std::array{a * a, b * b};
        },
        [&](int32_t y, const std::array<const int64_t*, 2>& energy) {
            for (int32_t x = 0; x < W; ++x) {
                const size_t at = size_t(r0 - ey0 + y) * size_t(eW) + size_t(c0 - ex0 + x);
                const int64_t sigma = t.sigmaAt(I(r0 + y, c0 + x), perLevel);
                const int64_t floor = nq * sigma * sigma;
                const size_t o = size_t(y) * size_t(W) + size_t(x);
                A[o] = withResidual(guidedA[at], residualA[at], energy[0][x], floor);
                B[o] = withResidual(guidedB[at], residualB[at], energy[1][x], floor);
            }
        });
}

void cDctGuided::writeTo(KERNEL::cPixelBlock* dst) const {
    if (frameL.empty() || !ops::usable(dst)) return;
    auto put = [&](int32_t* p, int32_t y, int32_t x) {  // stored (y, x) of src's grid
        const size_t i = size_t(y - r0) * size_t(W) + size_t(x - c0);
        p[0] = frameL[i];
        if (A.empty()) return;
        p[1] = A[i];
        p[2] = B[i];
    };
    if (ops::fastEnabled() && dst->outerRect == outer && dst->sampling == s) {
        ops::parallelItems(H, 8, W, [&](int, int32_t b, int32_t e) {
            for (int32_t y = r0 + b; y < r0 + e; ++y) {
                uint8_t* line = dst->data + size_t(y) * dst->rowBytes;
                for (int32_t x = c0; x < c0 + W; ++x) put(reinterpret_cast<int32_t*>(line + size_t(x) * dst->bytesPerPixel), y, x);
            }
        });
        return;
    }
    // Each position of the frame takes the result of the stored pixel it falls on.
    for (int32_t y = frame.y0; y < frame.y1; y += s)
        for (int32_t x = frame.x0; x < frame.x1; x += s)
            put(reinterpret_cast<int32_t*>(ops::neighbourAt(dst, x, y, 0, 0)), ay.clamp(ay.rel(y, s)), ax.clamp(ax.rel(x, s)));
}

}  // namespace step2
