// blurKernel of the working class over whole lines: the same taps, byte weights, 8-bit precision
// and clamped edges as the per-pixel cursor walk, rows shared by the worker pool. The sums are
// integers below 2^44, so double arithmetic holds them exactly and the truncated quotient by the
// normaliser equals the integer division; the lines vectorise.
#include "kernel/ops/fast/BlurKernelFast.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"

namespace KERNEL::ops {
namespace {

// A working sample at 8-bit precision, as the walk weights it (no lower bound: a negative sample
// keeps its sign).
inline double byteOf(int32_t v) { return double(std::min<int32_t>(v >> 8, 255)); }

inline int32_t quotient(double sum, double N) { return int32_t(std::trunc(sum * 256.0 / N)); }

// The last frame position (of [f0, f1)) that clamps to stored index c of [0, size): the one whose
// write the walk leaves in place.
// c lies in the range the frame clamps to.
inline int32_t lastPosition(int32_t c, int32_t f1, int32_t size) {
    if (c == size - 1) return f1 - 1;
    if (c == 0) return std::min(0, f1 - 1);
    return c;
}

bool overlapping(const cPixelBlock* a, const cPixelBlock* b) {
    const uint8_t* a1 = a->data + size_t(a->storedRows()) * a->rowBytes;
    const uint8_t* b1 = b->data + size_t(b->storedRows()) * b->rowBytes;
    return a->data < b1 && b->data < a1;
}

thread_local std::vector<double> tLine;
thread_local std::vector<int32_t> tSnapshot;
thread_local std::vector<int32_t> tBytes, tSums;

NOCTIVA_LINE_CLONES void weighTapsPlain(const int32_t* const* lo, const int32_t* const* hi, const int32_t* w, int32_t R,
                    int32_t* __restrict acc, int32_t* __restrict out, size_t n, int32_t N, float scale) {
    const int32_t* c = lo[0];
    for (size_t j = 0; j < n; ++j) acc[j] = w[0] * c[j];
    for (int32_t k = 1; k <= R; ++k) {
        const int32_t* a = lo[k];
        const int32_t* z = hi[k];
        const int32_t wk = w[k];
        for (size_t j = 0; j < n; ++j) acc[j] += wk * (a[j] + z[j]);
    }
    for (size_t j = 0; j < n; ++j) {
        int32_t q = int32_t(float(acc[j]) * scale);
        const int32_t rest = (acc[j] << 8) - q * N;
        q -= rest < 0 ? 1 : 0;
        q += rest >= N ? 1 : 0;
        out[j] = q;
    }
}

#if NOCTIVA_HAVE_AVX2_KERNELS
// Eight lanes with the sum in a register across the taps. A tap pair sums to at most 510 and a
// weight is at most 255, so each product comes from one 16-bit multiply-add (the high halves are 0).
__attribute__((target("avx2"))) void weighTapsAvx2(const int32_t* const* lo, const int32_t* const* hi,
                                                   const int32_t* w, int32_t R, int32_t* acc, int32_t* out, size_t n,
                                                   int32_t N, float scale) {
    const __m256i vN = _mm256_set1_epi32(N), vN1 = _mm256_set1_epi32(N - 1), zero = _mm256_setzero_si256();
    const __m256 vs = _mm256_set1_ps(scale);
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        __m256i sum = _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo[0] + j)),
                                        _mm256_set1_epi32(w[0]));
        for (int32_t k = 1; k <= R; ++k) {
            const __m256i pair = _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo[k] + j)),
                                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi[k] + j)));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pair, _mm256_set1_epi32(w[k])));
        }
        __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), vs));
        const __m256i rest = _mm256_sub_epi32(_mm256_slli_epi32(sum, 8), _mm256_mullo_epi32(q, vN));
        q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(zero, rest));  // -1 where the estimate was high
        q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(rest, vN1));   // +1 where it was low
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), q);
    }
    if (j < n) {
        const int32_t* l[kMaxRadius + 1];
        const int32_t* h[kMaxRadius + 1];
        for (int32_t k = 0; k <= R; ++k) {
            l[k] = lo[k] + j;
            h[k] = hi[k] + j;
        }
        weighTapsPlain(l, h, w, R, acc, out + j, n - j, N, scale);
    }
}
#endif

// The byte-precision sums in int32: with every byte in 0..255 a sum is below 255 N, its quotient by
// N (times 256) below 2^16. The quotient comes from a float estimate that is at most one off and is
// corrected against the exact remainder, so it is the truncated integer division.
void weighTaps(const int32_t* const* lo, const int32_t* const* hi, const int32_t* w, int32_t R, int32_t* acc,
               int32_t* out, size_t n, int32_t N, float scale) {
#if NOCTIVA_HAVE_AVX2_KERNELS
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && w[0] <= 255) {
        weighTapsAvx2(lo, hi, w, R, acc, out, n, N, scale);
        return;
    }
#endif
    weighTapsPlain(lo, hi, w, R, acc, out, n, N, scale);
}

NOCTIVA_LINE_CLONES void toBytes(const int32_t* __restrict in, int32_t* __restrict out, size_t n) {
    for (size_t j = 0; j < n; ++j) out[j] = std::min(in[j] >> 8, 255);
}

// Channel 0 of n pixels of three int32.
NOCTIVA_LINE_CLONES void firstToBytes(const int32_t* __restrict in, int32_t* __restrict out, size_t n) {
    for (size_t j = 0; j < n; ++j) out[j] = std::min(in[3 * j] >> 8, 255);
}

NOCTIVA_LINE_CLONES void toFirst(const int32_t* __restrict in, int32_t* __restrict out, size_t n) {
    for (size_t j = 0; j < n; ++j) out[3 * j] = in[j];
}

NOCTIVA_LINE_CLONES int32_t lowest(const int32_t* in, size_t n) {
    int32_t m = 0;
    for (size_t j = 0; j < n; ++j) m = std::min(m, in[j]);
    return m;
}

// Whether the int32 sums hold: every sample either pass reads is at least 0 (so its byte is too) and
// the normaliser keeps 256 times a sum and the corrected quotient's product inside int32.
bool bytesFit(const cPixelBlock* self, const cPixelBlock* dst, int32_t rA, int32_t rB, int32_t cA, int32_t cB,
              double N) {
    if (N > 32000.0) return false;
    const int32_t W = self->outerRect.width(), H = self->outerRect.height();
    return everyItem(H, 3 * int64_t(W), [&](int32_t r) {
        if (r >= rA && r <= rB)
            return lowest(reinterpret_cast<const int32_t*>(self->data + size_t(r) * self->rowBytes), size_t(W) * 3) >= 0;
        // The column pass also reads the destination's rows the row pass leaves as they were.
        return lowest(reinterpret_cast<const int32_t*>(dst->data + size_t(r) * dst->rowBytes) + size_t(cA) * 3,
                      size_t(cB - cA + 1) * 3) >= 0;
    });
}

// Where the frame lies in the stored rectangle, and the taps' normaliser.
struct cBlurGeometry {
    cPixelBlock* self;
    cPixelBlock* dst;
    int32_t W, H, R, fx1, fy1, cA, cB, rA, rB, pMin, pMax;
    double N;
};

// Row pass, snapshot of the destination, column pass: serial, or as three phases of the pool.
template <class Rows, class Snapshot, class Columns>
void runPasses(cWorkerPool* pool, bool serial, int32_t rows, int32_t H, Rows rowPass, Snapshot snapshot,
               Columns columnPass) {
    if (serial) {
        rowPass(0, 0, rows);
        snapshot(0, 0, H);
        columnPass(0, 0, rows);
        return;
    }
    pool->parallelSection([&](cWorkerPool::cSection& s) {
        s.spans(rows, 8, rowPass);
        s.spans(H, 16, snapshot);
        s.spans(rows, 8, columnPass, false);
    });
}

// The passes in double arithmetic over the whole stored width: for samples outside the bytes'
// exact int32 range.
void blurWide(const cBlurGeometry& g, const std::vector<int64_t>& w, cWorkerPool* pool, bool serial) {
    cPixelBlock* const self = g.self;
    cPixelBlock* const dst = g.dst;
    const int32_t W = g.W, H = g.H, R = g.R, fx1 = g.fx1, fy1 = g.fy1, cA = g.cA, cB = g.cB, rA = g.rA;
    const int32_t pMin = g.pMin, pMax = g.pMax;
    const double N = g.N;
    std::vector<double> wd(w.begin(), w.end());
    // Rows: every stored row the frame's rows clamp to; within a row, every stored column the
    // frame's columns clamp to, from the taps around its last position.
    auto rowPass = [&](int, int32_t b, int32_t e) {
        std::vector<double>& line = tLine;
        const size_t len = size_t(pMax - pMin + 1) * 3;
        if (line.size() < len) line.resize(len);
        for (int32_t r = rA + b; r < rA + e; ++r) {
            const int32_t* in = reinterpret_cast<const int32_t*>(self->data + size_t(r) * self->rowBytes);
            int32_t* out = reinterpret_cast<int32_t*>(dst->data + size_t(r) * dst->rowBytes);
            for (int32_t p = pMin; p <= pMax; ++p) {
                const int32_t* px = in + size_t(std::clamp(p, 0, W - 1)) * 3;
                double* l = line.data() + size_t(p - pMin) * 3;
                l[0] = byteOf(px[0]);
                l[1] = byteOf(px[1]);
                l[2] = byteOf(px[2]);
            }
            for (int32_t c = cA; c <= cB; ++c) {
                const double* centre = line.data() + size_t(lastPosition(c, fx1, W) - pMin) * 3;
                double s0 = wd[0] * centre[0], s1 = wd[0] * centre[1], s2 = wd[0] * centre[2];
                for (int32_t k = 1; k <= R; ++k) {
                    const double* a = centre - 3 * k;
                    const double* z = centre + 3 * k;
                    s0 += wd[size_t(k)] * (a[0] + z[0]);
                    s1 += wd[size_t(k)] * (a[1] + z[1]);
                    s2 += wd[size_t(k)] * (a[2] + z[2]);
                }
                out[3 * c] = quotient(s0, N);
                out[3 * c + 1] = quotient(s1, N);
                out[3 * c + 2] = quotient(s2, N);
            }
        }
    };
    // Columns read what the row pass left in the destination, frame or not: a snapshot of it.
    std::vector<int32_t>& snap = tSnapshot;
    snap.resize(size_t(W) * size_t(H) * 3);
    auto snapshot = [&](int, int32_t b, int32_t e) {
        for (int32_t r = b; r < e; ++r)
            std::memcpy(snap.data() + size_t(r) * size_t(W) * 3, dst->data + size_t(r) * dst->rowBytes, size_t(W) * 12);
    };
    auto columnPass = [&](int, int32_t b, int32_t e) {
        std::vector<double>& acc = tLine;
        const size_t len = size_t(cB - cA + 1) * 3;
        if (acc.size() < len) acc.resize(len);
        for (int32_t r = rA + b; r < rA + e; ++r) {
            const int32_t y = lastPosition(r, fy1, H);
            std::fill(acc.begin(), acc.begin() + ptrdiff_t(len), 0.0);
            for (int32_t k = -R; k <= R; ++k) {
                const int32_t* in = snap.data() + (size_t(std::clamp(y + k, 0, H - 1)) * size_t(W) + size_t(cA)) * 3;
                const double wk = wd[size_t(k < 0 ? -k : k)];
                double* a = acc.data();
                for (size_t j = 0; j < len; ++j) a[j] += wk * byteOf(in[j]);
            }
            int32_t* out = reinterpret_cast<int32_t*>(dst->data + size_t(r) * dst->rowBytes) + size_t(cA) * 3;
            for (size_t j = 0; j < len; ++j) out[j] = quotient(acc[j], N);
        }
    };

    runPasses(pool, serial, g.rB - rA + 1, H, rowPass, snapshot, columnPass);
}

// The same passes in int32 over byte lines; the snapshot keeps only the bytes of the columns the
// column pass reads.
// With `ch` 1 only channel 0 is blurred (lines of one value per pixel), with 3 all three.
void blurBytes(const cBlurGeometry& g, const std::vector<int64_t>& w, cWorkerPool* pool, bool serial, size_t ch) {
    cPixelBlock* const self = g.self;
    cPixelBlock* const dst = g.dst;
    const int32_t W = g.W, H = g.H, R = g.R, fx1 = g.fx1, fy1 = g.fy1, cA = g.cA, cB = g.cB, rA = g.rA;
    const int32_t pMin = g.pMin, pMax = g.pMax;
    const double N = g.N;
    std::vector<int32_t>& snap = tSnapshot;
    std::vector<int32_t> wi(w.begin(), w.end());
    const int32_t Ni = int32_t(N);
    const float scale = float(256.0 / N);
    const size_t cols = size_t(cB - cA + 1) * ch;
    // One value per pixel: the quotients go to a line first, then to channel 0.
    auto put = [ch](const int32_t* q, int32_t* out, size_t n) {
        if (ch == 1) toFirst(q, out, n);
    };
    auto bytesOf = [ch](const int32_t* in, int32_t* out, size_t pixels) {
        ch == 1 ? firstToBytes(in, out, pixels) : toBytes(in, out, pixels * 3);
    };
    auto rowPassInt = [&](int, int32_t b, int32_t e) {
        std::vector<int32_t>& line = tBytes;
        std::vector<int32_t>& acc = tSums;
        const size_t len = size_t(pMax - pMin + 1) * ch;
        if (line.size() < len + cols) line.resize(len + cols);
        if (acc.size() < cols) acc.resize(cols);
        int32_t* const quot = line.data() + len;
        const int32_t* lo[kMaxRadius + 1];
        const int32_t* hi[kMaxRadius + 1];
        for (int32_t r = rA + b; r < rA + e; ++r) {
            const int32_t* in = reinterpret_cast<const int32_t*>(self->data + size_t(r) * self->rowBytes);
            int32_t* out = reinterpret_cast<int32_t*>(dst->data + size_t(r) * dst->rowBytes);
            // Positions before the row repeat its first pixel, those after it its last.
            const int32_t inA = std::max(pMin, 0), inB = std::min(pMax, W - 1);
            int32_t* l = line.data();
            for (int32_t p = pMin; p < inA; ++p, l += ch) bytesOf(in, l, 1);
            if (inB >= inA) {
                bytesOf(in + size_t(inA) * 3, l, size_t(inB - inA + 1));
                l += size_t(inB - inA + 1) * ch;
            }
            for (int32_t p = std::max(inB + 1, pMin); p <= pMax; ++p, l += ch) bytesOf(in + size_t(W - 1) * 3, l, 1);
            // Columns whose last position is the column itself form one run; the ends may not.
            auto weigh = [&](int32_t c0, int32_t c1, int32_t centre) {
                const int32_t* m = line.data() + size_t(centre - pMin) * ch;
                for (int32_t k = 0; k <= R; ++k) {
                    lo[k] = m - ptrdiff_t(ch) * k;
                    hi[k] = m + ptrdiff_t(ch) * k;
                }
                const size_t n = size_t(c1 - c0 + 1) * ch;
                weighTaps(lo, hi, wi.data(), R, acc.data(), ch == 1 ? quot : out + size_t(c0) * 3, n, Ni, scale);
                put(quot, out + size_t(c0) * 3, n);
            };
            int32_t c0 = cA, c1 = cB;
            if (lastPosition(c0, fx1, W) != c0) weigh(c0, c0, lastPosition(c0, fx1, W)), ++c0;
            if (c1 >= c0 && lastPosition(c1, fx1, W) != c1) weigh(c1, c1, lastPosition(c1, fx1, W)), --c1;
            if (c1 >= c0) weigh(c0, c1, c0);
        }
    };
    auto snapshotInt = [&](int, int32_t b, int32_t e) {
        for (int32_t r = b; r < e; ++r)
            bytesOf(reinterpret_cast<const int32_t*>(dst->data + size_t(r) * dst->rowBytes) + size_t(cA) * 3,
                    snap.data() + size_t(r) * cols, size_t(cB - cA + 1));
    };
    auto columnPassInt = [&](int, int32_t b, int32_t e) {
        std::vector<int32_t>& acc = tSums;
        if (acc.size() < 2 * cols) acc.resize(2 * cols);
        int32_t* const quot = acc.data() + cols;
        const int32_t* lo[kMaxRadius + 1];
        const int32_t* hi[kMaxRadius + 1];
        for (int32_t r = rA + b; r < rA + e; ++r) {
            const int32_t y = lastPosition(r, fy1, H);
            for (int32_t k = 0; k <= R; ++k) {
                lo[k] = snap.data() + size_t(std::clamp(y - k, 0, H - 1)) * cols;
                hi[k] = snap.data() + size_t(std::clamp(y + k, 0, H - 1)) * cols;
            }
            int32_t* out = reinterpret_cast<int32_t*>(dst->data + size_t(r) * dst->rowBytes) + size_t(cA) * 3;
            weighTaps(lo, hi, wi.data(), R, acc.data(), ch == 1 ? quot : out, cols, Ni, scale);
            put(quot, out, cols);
        }
    };

    snap.resize(cols * size_t(H));
    runPasses(pool, serial, g.rB - rA + 1, H, rowPassInt, snapshotInt, columnPassInt);
}

}  // namespace

bool blurKernelFast(cPixelBlock* self, cPixelBlock* dst, const std::vector<int64_t>& w, bool firstOnly) {
    if (!fastEnabled() || w.empty() || !usable(self) || !usable(dst)) return false;
    if (self->sampling != 1 || dst->sampling != 1 || !(self->outerRect == dst->outerRect)) return false;
    if (self->bytesPerPixel != 12 || dst->bytesPerPixel != 12 || self->bytesPerSample != 4 || dst->bytesPerSample != 4)
        return false;
    if (overlapping(self, dst)) return false;
    const cRect o = self->outerRect, f = self->innerRect;
    if (f.x1 <= f.x0 || f.y1 <= f.y0) return true;
    const int32_t W = o.width(), H = o.height(), R = int32_t(w.size()) - 1;
    double N = double(w[0]);
    for (int32_t k = 1; k <= R; ++k) N += 2.0 * double(w[size_t(k)]);
    const int32_t fx0 = f.x0 - o.x0, fx1 = f.x1 - o.x0, fy0 = f.y0 - o.y0, fy1 = f.y1 - o.y0;
    const int32_t cA = std::clamp(fx0, 0, W - 1), cB = std::clamp(fx1 - 1, 0, W - 1);
    const int32_t rA = std::clamp(fy0, 0, H - 1), rB = std::clamp(fy1 - 1, 0, H - 1);
    const cBlurGeometry g{self, dst, W, H, R, fx1, fy1, cA, cB, rA, rB,
                          lastPosition(cA, fx1, W) - R, lastPosition(cB, fx1, W) + R, N};
    cWorkerPool* pool = fastPaths().pool;
    const int64_t work = int64_t(rB - rA + 1) * (cB - cA + 1) * 3 * (2 * R + 1);
    const bool serial = pool == nullptr || pool->Threads() < 2 || work < kMinParallelWork;
    if (bytesFit(self, dst, rA, rB, cA, cB, N))
        blurBytes(g, w, pool, serial, firstOnly ? 1 : 3);
    else
        blurWide(g, w, pool, serial);
    return true;
}

}  // namespace KERNEL::ops
