#include "steps/ShadowChainFast.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernel/Lab.h"
#include "kernel/PixelBlock.h"
#include "kernel/StageTimer.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/BoxBlur.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/Step1.h"
#include "steps/Step2.h"

using KERNEL::cPixelBlock;

namespace {

// Step 2's blur modes on this path: blur(sigma) is a box of 2r + 1 pixels, twice along each axis,
// then a per-pixel pass over the input and the blurred values. Step 2 asks for its mode's border
// around the core, and the Lab conversion, upstream of step 1, for both steps' borders.
template <int Sigma, int32_t Mode>
struct cBlurOf {
    static constexpr KERNEL::ops::cBoxGeometry kBox = KERNEL::ops::boxGeometry(float(Sigma), 1, KERNEL::ops::kMaxRadius);
    static_assert(kBox.passes == 2, "the fused path runs two box passes per axis");
    static_assert(Sigma >= 3, "the blur takes the box path at this sigma");
    static constexpr int32_t kR = kBox.r;
    static constexpr int32_t kN = kBox.n;
    static constexpr int32_t kBorder = steps::reach::step2Border(Mode, cStep2Fields{});
    static constexpr int32_t kLabBorder = cStep1::kReach + kBorder;
    static_assert(kLabBorder <= steps::reach::kTileMargin, "the Lab stage stays inside the tile's margin");
    static int32_t mean(int32_t sum) { return KERNEL::ops::boxMean(sum, kBox.f); }
};

// L = (kSrc x input L + kBlur x blurred L) / kDiv; a and b stay blurred.
template <int64_t S, int64_t B, int64_t D, int Sigma, int32_t Mode>
struct cMix : cBlurOf<Sigma, Mode> {
    static constexpr bool kHeld = false;
    static constexpr int64_t kSrc = S, kBlur = B, kDiv = D;
    // Both terms are >= 0 here: the unsigned division is the signed one and vectorises.
    static int32_t L(int32_t input, int32_t blurred) {
        return int32_t(step2::lumaMix<S, B, D, uint32_t>(uint32_t(input), uint32_t(blurred)));
    }
};
// Every channel from the input's and the blurred values by Hold (step2::cChromaHold, cWideHold):
// these mixes need the input's a and b too. Each is a clamp, so a repeat changes nothing.
template <class Hold, int Sigma, int32_t Mode>
struct cHeldMix : cBlurOf<Sigma, Mode> {
    static constexpr bool kHeld = true;
    static void apply(int32_t inL, int32_t inA, int32_t inB, int32_t bL, int32_t bA, int32_t bB, int32_t& L,
                      int32_t& A, int32_t& B) {
        Hold::template apply<int32_t>(inL, inA, inB, bL, bA, bB, L, A, B);
    }
};
using cKeepMix = cMix<2, 1, 3, 6, cStep2::kBlurKeepMode>;   // the default mode
using cHalfMix = cMix<1, 1, 2, 6, cStep2::kBlurHalfMode>;
using cThirdMix = cMix<1, 2, 3, 5, cStep2::kBlurThirdMode>;
using cChromaHeldMix = cHeldMix<step2::cChromaHold, 5, cStep2::kChromaHeldMode>;
using cWideHeldMix = cHeldMix<step2::cWideHold, 20, cStep2::kWideHeldMode>;
static_assert(cStep2::kBlurKeepSigma == 6.0 && cStep2::kBlurHalfSigma == 6.0 && cStep2::kBlurThirdSigma == 5.0);
static_assert(cStep2::kChromaHeldSigma == 5.0 && cStep2::kWideHeldSigma == 20.0);
static_assert(cKeepMix::kBorder == cStep2::kReach);
// Values per vertical sweep (a row holds three per pixel): the scratch stays in L1/L2. Several
// threads take half as many, so that a tile has a dozen chunks to share evenly; each chunk costs
// its own start-up sums.
constexpr int32_t kChunkValues = 96;
constexpr int32_t kPrefetchRows = 4;
constexpr int32_t kSharedChunkValues = 64;
// Rows of `rows` and of the input L start on a cache line, and chunks are whole lines: two threads
// writing neighbouring rows or chunks never write the same line.
constexpr size_t kLineValues = 64 / sizeof(uint16_t);
static_assert(kChunkValues % kLineValues == 0 && kSharedChunkValues % kLineValues == 0);
constexpr size_t lineRounded(size_t values) { return (values + kLineValues - 1) / kLineValues * kLineValues; }

using KERNEL::ops::clampIndex;

// One box pass over positions [a, b) of a line of `size` stored pixels. Each position writes the
// stored index it clamps to, in increasing order, so an index keeps its last writer: itself inside
// the line, and the pass's last position b - 1 for the last index.
struct cPass {
    int32_t a = 0, b = 0, size = 0, lo = 0, hi = 0, r = 0;
    cPass() = default;
    cPass(int32_t a, int32_t b, int32_t size, int32_t r)
        : a(a), b(b), size(size), lo(clampIndex(a, size)), hi(clampIndex(int64_t(b) - 1, size) + 1), r(r) {}
    int32_t pos(int32_t i) const { return i == hi - 1 ? b - 1 : i; }
    // Indices to compute for the wanted range [n0, n1).
    int32_t from(int32_t n0) const { return std::max(lo, n0); }
    int32_t to(int32_t n1) const { return std::min(hi, n1); }
    bool special(int32_t i0, int32_t i1) const { return hi - 1 >= i0 && hi - 1 < i1 && b - 1 != hi - 1; }
    // Stored indices the computed range [i0, i1) reads.
    int32_t readFrom(int32_t i0, int32_t i1) const {
        const int64_t first = special(i0, i1) ? std::min<int64_t>(i0, int64_t(b) - 1) : i0;
        return clampIndex(first - r, size);
    }
    int32_t readTo(int32_t i0, int32_t i1) const {
        const int64_t last = special(i0, i1) ? std::max<int64_t>(i1 - 1, int64_t(b) - 1) : i1 - 1;
        return clampIndex(last + r, size) + 1;
    }
};

// How many positions of [a, b) clamp to stored index y: the mix pass runs once per position.
int64_t multiplicity(int32_t y, int32_t a, int32_t b, int32_t size) {
    const int64_t lo = y == 0 ? INT64_MIN / 2 : y, hi = y == size - 1 ? INT64_MAX / 2 : int64_t(y) + 1;
    return std::max<int64_t>(0, std::min<int64_t>(b, hi) - std::max<int64_t>(a, lo));
}

// Box means along one channel's line: ext holds positions i0 - r .. i0 + count - 1 + r (already
// clamped), out receives `count` means. Each sum is taken afresh from its 2r + 1 taps: the taps are
// exact integers, so this equals a running sum, and it has no serial dependency.
// A box wider than kFreshTaps runs a sum along the line instead (cheaper per output than its taps
// in vector lanes), the means then taken over a block of sums at once.
constexpr int32_t kFreshTaps = 17;
template <class M, class T>
inline void boxLineT(const int32_t* __restrict ext, int32_t count, T* __restrict out) {
    if constexpr (M::kN <= kFreshTaps) {
        for (int32_t j = 0; j < count; ++j) {
            int32_t s = 0;
            for (int32_t k = 0; k < M::kN; ++k) s += ext[j + k];
            out[j] = T(M::mean(s));
        }
    } else {
        constexpr int32_t kBlock = 256;
        int32_t sums[kBlock];
        int32_t s = 0;
        for (int32_t k = 0; k < M::kN; ++k) s += ext[k];
        for (int32_t j0 = 0; j0 < count; j0 += kBlock) {
            const int32_t m = std::min(kBlock, count - j0);
            for (int32_t j = 0; j < m; ++j) {
                const int32_t i = j0 + j;
                sums[j] = s;
                // ext ends at the last output's window: no lead past it.
                if (i + 1 < count) s += ext[i + M::kN] - ext[i];
            }
            for (int32_t j = 0; j < m; ++j) out[j0 + j] = T(M::mean(sums[j]));
        }
    }
}
template <class M>
NOCTIVA_LINE_CLONES void boxLine(const int32_t* ext, int32_t count, int32_t* out) {
    boxLineT<M>(ext, count, out);
}
// Input L of a Lab line's pixels [0, n).
NOCTIVA_LINE_CLONES void takeL(const int32_t* L, int32_t n, uint16_t* out) {
    for (int32_t i = 0; i < n; ++i) out[i] = uint16_t(L[i]);
}
// Input Lab (planes `plane` apart in, `outPlane` apart out) for the held mixes.
NOCTIVA_LINE_CLONES void takeLab(const int32_t* lab, size_t plane, int32_t n, uint16_t* out, size_t outPlane) {
    for (int c = 0; c < 3; ++c)
        for (int32_t i = 0; i < n; ++i) out[size_t(c) * outPlane + size_t(i)] = uint16_t(lab[size_t(c) * plane + size_t(i)]);
}
// Means of host samples' Lab or RGB values lie in 0..65535 (a and b of host samples cannot reach
// -1), so the tile's row-pass and column-pass results are kept in 16 bits: half the cache.
template <class M>
NOCTIVA_LINE_CLONES void boxLine(const int32_t* ext, int32_t count, uint16_t* out) {
    boxLineT<M>(ext, count, out);
}

// True when the first three samples of each of n pixels (`step` samples apart) lie in 0..65535.
NOCTIVA_LINE_CLONES bool fitsUint16(const int32_t* p, int32_t step, int32_t n) {
    uint32_t high = 0;
    if (step == 3) {
        for (int32_t i = 0; i < 3 * n; ++i) high |= uint32_t(p[i]);
    } else {
        for (int32_t i = 0; i < n; ++i, p += step) high |= uint32_t(p[0]) | uint32_t(p[1]) | uint32_t(p[2]);
    }
    return high <= 0xFFFFu;
}

// Host sample to the working scale: 8-bit << 8; 16-bit clamped to 32767, << 1.
template <class S>
inline int32_t toWork(S v);
template <>
inline int32_t toWork<uint8_t>(uint8_t v) {
    return int32_t(v) << 8;
}
template <>
inline int32_t toWork<uint16_t>(uint16_t v) {
    return int32_t(std::min<uint32_t>(v, 32767u) << 1);
}
template <class D>
inline D fromWork(int32_t v);  // v already in 0..65535
template <>
inline uint8_t fromWork<uint8_t>(int32_t v) {
    return uint8_t(v >> 8);
}
// A Lab working block that step 1 has filled already holds what step 2 reads: taken as it is.
template <>
inline int32_t toWork<int32_t>(int32_t v) {
    return v;
}
template <class S>
constexpr bool kWorkingSource = std::is_same_v<S, int32_t>;
template <>
inline uint16_t fromWork<uint16_t>(int32_t v) {
    return uint16_t(v >> 1);
}
// The working block's own scale, for steps that follow on the core.
template <>
inline int32_t fromWork<int32_t>(int32_t v) {
    return v;
}

// Lab of host samples in 32 bits: 6 x 65535 x 170 < 2^27, and L cannot leave 0..65279.
inline void toLab32(int32_t r, int32_t g, int32_t b, int32_t& L, int32_t& A, int32_t& B) {
    L = KERNEL::lab::labL<int32_t>(r, g, b);
    A = KERNEL::lab::labA<int32_t>(r, b);
    B = KERNEL::lab::labB<int32_t>(g, b);
}

// Lab back to RGB in 32 bits: on this path L, a and b are box means and mixes of Lab values from
// host samples, so -1 <= a, b <= 65535 and 0 <= L <= 65535; a x 1365 stays below 2^27 and every sum
// below 2^18, exactly the 64-bit results.
inline void toRGB32(int32_t L, int32_t A, int32_t B, int32_t& r, int32_t& g, int32_t& b) {
    KERNEL::lab::toRGB<int32_t>(L, A, B, r, g, b);
}

// Lines are planar: a channel's values for every position, then the next channel's, `plane`
// apart. Planar lines make every pass but the host conversions a run over contiguous values.
//
// Host pixels [0, n) of one row to the working scale, as Lab or as RGB. CH is the pixel's sample
// count when known at compile time (3, 4), else 0 and `ch` gives it.
template <class S, int CH, bool LAB>
inline void convertSpan(const S* __restrict in, int32_t ch, int32_t n, int32_t* __restrict out, size_t plane) {
    const int32_t step = CH != 0 ? CH : ch;
    int32_t* __restrict o0 = out;
    int32_t* __restrict o1 = out + plane;
    int32_t* __restrict o2 = out + 2 * plane;
    for (int32_t i = 0; i < n; ++i) {
        const S* p = in + size_t(i) * size_t(step);
        const int32_t R = toWork<S>(p[0]), G = toWork<S>(p[1]), B = toWork<S>(p[2]);
        if constexpr (LAB) {
            toLab32(R, G, B, o0[i], o1[i], o2[i]);
        } else {
            o0[i] = R;
            o1[i] = G;
            o2[i] = B;
        }
    }
}

// The mix for `n` pixels of one core row, each taken once: L by the mode's mix, then Lab back and
// the host's depth. `input` holds the input L the row phase computed. The alpha sample, if any, is
// left as it is.
template <class S, int CH, class Mix>
inline void mixSpan(const uint16_t* __restrict input, const uint16_t* __restrict blur, size_t plane, int32_t ch,
                    int32_t n, S* __restrict out) {
    const int32_t step = CH != 0 ? CH : ch;
    const uint16_t* __restrict bL = blur;
    const uint16_t* __restrict bA = blur + plane;
    const uint16_t* __restrict bB = blur + 2 * plane;
    for (int32_t i = 0; i < n; ++i) {
        int32_t L, A, B0;
        if constexpr (Mix::kHeld) {
            Mix::apply(input[i], input[plane + size_t(i)], input[2 * plane + size_t(i)], bL[i], bA[i], bB[i], L, A, B0);
        } else {
            L = Mix::L(input[i], bL[i]);
            A = bA[i];
            B0 = bB[i];
        }
        int32_t R, G, B;
        toRGB32(L, A, B0, R, G, B);
        S* o = out + size_t(i) * size_t(step);
        o[0] = fromWork<S>(R);
        o[1] = fromWork<S>(G);
        o[2] = fromWork<S>(B);
    }
}

// One pixel whose frame position is taken `times` times (clamped edges): the mix repeats.
template <class Mix, class S, class D>
inline void mixPixel(const S* p, const uint16_t* t, size_t plane, int64_t times, D* o) {
    const int32_t R0 = toWork<S>(p[0]), G0 = toWork<S>(p[1]), B0 = toWork<S>(p[2]);
    int32_t L, A, Bb, R, G, B;
    if constexpr (Mix::kHeld) {
        int32_t Ls = R0, As = G0, Bs = B0;
        if constexpr (!kWorkingSource<S>) toLab32(R0, G0, B0, Ls, As, Bs);
        Mix::apply(Ls, As, Bs, t[0], t[plane], t[2 * plane], L, A, Bb);
    } else {
        const int32_t Ls = kWorkingSource<S> ? R0 : KERNEL::lab::labL<int32_t>(R0, G0, B0);
        L = Mix::L(Ls, t[0]);
        for (int64_t k = 1; k < times; ++k) {
            const int32_t next = Mix::L(Ls, L);
            if (next == L) break;
            L = next;
        }
        A = t[plane];
        Bb = t[2 * plane];
    }
    toRGB32(L, A, Bb, R, G, B);
    o[0] = fromWork<D>(R);
    o[1] = fromWork<D>(G);
    o[2] = fromWork<D>(B);
}

// The mix into the working block's scale (three 32-bit samples per pixel), for a core that steps
// 3 and 4 take on from here.
template <class Mix>
NOCTIVA_LINE_CLONES void mixWork(const uint16_t* in, const uint16_t* blur, size_t plane, int32_t, int32_t n,
                                 int32_t* out) {
    mixSpan<int32_t, 3, Mix>(in, blur, plane, 3, n, out);
}

// Row kernels for one sample type and pixel layout, compiled for AVX2 and for the baseline.
template <class S, class Mix>
void mixRgb(const uint16_t* in, const uint16_t* blur, size_t plane, int32_t n, S* out);

template <class S, int CH, class Mix>
struct cKernels {
    NOCTIVA_LINE_CLONES static void convertRgb(const S* in, int32_t ch, int32_t n, int32_t* out, size_t plane) {
        convertSpan<S, CH, false>(in, ch, n, out, plane);
    }
    NOCTIVA_LINE_CLONES static void convertLab(const S* in, int32_t ch, int32_t n, int32_t* out, size_t plane) {
        convertSpan<S, CH, true>(in, ch, n, out, plane);
    }
    NOCTIVA_LINE_CLONES static void mix(const uint16_t* in, const uint16_t* blur, size_t plane, int32_t ch,
                                        int32_t n, S* out) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        if constexpr (CH == 3 && !Mix::kHeld) {
            mixRgb<S, Mix>(in, blur, plane, n, out);
            return;
        }
#endif
        mixSpan<S, CH, Mix>(in, blur, plane, ch, n, out);
    }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The mix for RGB, eight pixels at a time: the compiler cannot interleave the three planes into
// pixels without a long chain of shuffles. Same arithmetic as mixSpan: L / 3 by the multiply-high
// of 0xAAAAAAAB (exact for every 32-bit L), Lab back as KERNEL::lab::rgbFromLab in eight lanes (the
// identity tests hold the two together).
__attribute__((target("avx2"))) inline __m256i load8(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx2"))) inline __m256i clamp16x8(__m256i v) {
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(65535));
}
// The block's pixels leave as 12-byte pieces: 2 for 8-bit samples, 4 for 16-bit.
template <class S>
constexpr int kPieces = sizeof(S) == 1 ? 2 : 4;
constexpr int kPieceBytes = 12;

// Eight pixels from `i`, in the host's depth, as kPieces<S> pieces (each in a vector's first 12 bytes).
// k x v for the mixes' small weights.
template <int64_t K>
__attribute__((target("avx2"))) inline __m256i weighted(__m256i v) {
    static_assert(K == 1 || K == 2, "the fused mixes weigh by 1 or 2");
    if constexpr (K == 1)
        return v;
    else
        return _mm256_slli_epi32(v, 1);
}

// Mix::L in eight lanes: / 3 by the multiply-high of 0xAAAAAAAB, / 2 by a shift.
template <class Mix>
__attribute__((target("avx2"))) inline __m256i mixL8(__m256i input, __m256i blurred) {
    const __m256i x = _mm256_add_epi32(weighted<Mix::kSrc>(input), weighted<Mix::kBlur>(blurred));
    static_assert(Mix::kDiv == 2 || Mix::kDiv == 3, "the fused mixes divide by 2 or 3");
    if constexpr (Mix::kDiv == 2) {
        return _mm256_srli_epi32(x, 1);
    } else {
        const __m256i magic = _mm256_set1_epi32(int32_t(0xAAAAAAABu));
        const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, magic), 33);
        const __m256i odd = _mm256_slli_epi64(_mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), magic), 33), 32);
        return _mm256_or_si256(even, odd);
    }
}

template <class S, class Mix>
__attribute__((target("avx2"))) inline void mixBlock(const uint16_t* input, const uint16_t* bL, const uint16_t* bA,
                                                     const uint16_t* bB, int32_t i, __m128i* piece) {
    const __m256i L = mixL8<Mix>(load8(input + i), load8(bL + i));
    const __m256i A = load8(bA + i), B = load8(bB + i);
    const __m256i p = _mm256_srai_epi32(_mm256_mullo_epi32(A, _mm256_set1_epi32(1365)), 10);
    const __m256i q = _mm256_srai_epi32(_mm256_mullo_epi32(A, _mm256_set1_epi32(682)), 10);
    const __m256i Lm = _mm256_sub_epi32(L, _mm256_set1_epi32(10922));
    __m256i r = clamp16x8(_mm256_sub_epi32(_mm256_add_epi32(Lm, p), B));
    __m256i g = clamp16x8(_mm256_sub_epi32(_mm256_add_epi32(Lm, B), q));
    __m256i b = clamp16x8(_mm256_sub_epi32(_mm256_sub_epi32(_mm256_add_epi32(L, _mm256_set1_epi32(54612)), q), B));
    if constexpr (sizeof(S) == 1) {
        r = _mm256_srli_epi32(r, 8);
        g = _mm256_srli_epi32(g, 8);
        b = _mm256_srli_epi32(b, 8);
        const __m256i px = _mm256_or_si256(r, _mm256_or_si256(_mm256_slli_epi32(g, 8), _mm256_slli_epi32(b, 16)));
        // Per 128-bit lane: bytes 0..2 of each 32-bit pixel.
        const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
                                              0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
        const __m256i packed = _mm256_shuffle_epi8(px, pack);
        piece[0] = _mm256_castsi256_si128(packed);
        piece[1] = _mm256_extracti128_si256(packed, 1);
    } else {
        r = _mm256_srli_epi32(r, 1);
        g = _mm256_srli_epi32(g, 1);
        b = _mm256_srli_epi32(b, 1);
        // Per lane: (r g) (b 0) pairs of two pixels, then the zero sample dropped.
        const __m256i rg = _mm256_or_si256(r, _mm256_slli_epi32(g, 16));
        const __m256i pack = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1,  //
                                              0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
        const __m256i lo = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(rg, b), pack);  // pixels 0 1 | 4 5
        const __m256i hi = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(rg, b), pack);  // pixels 2 3 | 6 7
        piece[0] = _mm256_castsi256_si128(lo);
        piece[1] = _mm256_castsi256_si128(hi);
        piece[2] = _mm256_extracti128_si256(lo, 1);
        piece[3] = _mm256_extracti128_si256(hi, 1);
    }
}

template <class S, class Mix>
__attribute__((target("avx2"))) void mixRgbAvx2(const uint16_t* __restrict input, const uint16_t* __restrict blur,
                                                size_t plane, int32_t n, S* __restrict out) {
    if (n < 8) {
        mixSpan<S, 3, Mix>(input, blur, plane, 3, n, out);
        return;
    }
    const uint16_t* bL = blur;
    const uint16_t* bA = blur + plane;
    const uint16_t* bB = blur + 2 * plane;
    constexpr size_t kPixel = 3 * sizeof(S);
    uint8_t* const o = reinterpret_cast<uint8_t*>(out);
    __m128i piece[kPieces<S>];
    int32_t i = 0;
    // Each piece is stored as 16 bytes: all but the last block have room for the 4 extra.
    for (; i + 10 <= n; i += 8) {
        mixBlock<S, Mix>(input, bL, bA, bB, i, piece);
        for (int k = 0; k < kPieces<S>; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + kPixel * size_t(i) + size_t(kPieceBytes * k)), piece[k]);
    }
    // The last 0 to 9 pixels: whole blocks through a buffer, the last one ending at n.
    while (i < n) {
        const int32_t from = std::min(i, n - 8);
        mixBlock<S, Mix>(input, bL, bA, bB, from, piece);
        alignas(16) uint8_t bytes[kPieceBytes * kPieces<S> + 4];
        for (int k = 0; k < kPieces<S>; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + kPieceBytes * k), piece[k]);
        const int32_t end = from + 8;
        std::memcpy(o + kPixel * size_t(i), bytes + kPixel * size_t(i - from), kPixel * size_t(end - i));
        i = end;
    }
}

template <class S, class Mix>
void mixRgb(const uint16_t* in, const uint16_t* blur, size_t plane, int32_t n, S* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        mixRgbAvx2<S, Mix>(in, blur, plane, n, out);
    else
        mixSpan<S, 3, Mix>(in, blur, plane, 3, n, out);
}
#endif

// What the column passes need to know about a tile, or a band of it: stored row y of the row
// passes lies at rows + (y - first) * rowStride.
struct cColumns {
    uint16_t* rows;
    int32_t first;
    size_t rowStride;
    int32_t H;
    int32_t v1i0, v1i1, v2i0, v2i1;
    const cPass* v1;
    const cPass* v2;
    bool v1Special, v2Special;
};

// Both column passes over the values [x0, x0 + n) of every row of `rows` (any channel: each value
// is its own column); the result replaces those values in the core rows, which no other chunk
// reads. NW is n when fixed at compile time, else 0.
template <class M, size_t NW>
NOCTIVA_LINE_CLONES void columnChunk(const cColumns& t, int32_t x0, size_t nRun, int32_t* scratch) {
    constexpr int32_t kR = M::kR;
    const size_t n = NW != 0 ? NW : nRun;
    constexpr size_t K3 = size_t(kChunkValues);
    int32_t* __restrict col = scratch;                                   // first pass, rows v1i0 .. v1i1
    int32_t* __restrict sums = scratch + K3 * size_t(t.v1i1 - t.v1i0);  // running sums
    uint16_t* const rows = t.rows;
    auto rowAt = [&](int64_t y) -> const uint16_t* {
        return rows + size_t(clampIndex(y, t.H) - t.first) * t.rowStride + size_t(x0);
    };
    auto colAt = [&](int64_t y) -> const int32_t* { return col + K3 * size_t(clampIndex(y, t.H) - t.v1i0); };
    auto sumAround = [&](auto at, int64_t centre) {
        for (size_t c = 0; c < n; ++c) sums[c] = 0;
        for (int32_t k = -kR; k <= kR; ++k) {
            const auto* r = at(centre + k);
            for (size_t c = 0; c < n; ++c) sums[c] += r[c];
        }
    };
    // First column pass: rows of the row passes -> col.
    sumAround(rowAt, t.v1i0);
    for (int32_t i = t.v1i0;; ++i) {
        int32_t* o = col + K3 * size_t(i - t.v1i0);
        if (i + 1 == t.v1i1) {
            for (size_t c = 0; c < n; ++c) o[c] = M::mean(sums[c]);
            break;
        }
        const uint16_t* lead = rowAt(int64_t(i) + kR + 1);
        const uint16_t* trail = rowAt(int64_t(i) - kR);
        for (size_t c = 0; c < n; ++c) {
            o[c] = M::mean(sums[c]);
            sums[c] += lead[c] - trail[c];
        }
    }
    if (t.v1Special) {
        sumAround(rowAt, int64_t(t.v1->b) - 1);
        int32_t* o = col + K3 * size_t(t.v1->hi - 1 - t.v1i0);
        for (size_t c = 0; c < n; ++c) o[c] = M::mean(sums[c]);
    }
    // Second column pass over the core rows, back into `rows`.
    const int32_t special = t.v2Special ? t.v2->hi - 1 : -1;
    sumAround(colAt, t.v2i0);
    for (int32_t y = t.v2i0; y < t.v2i1; ++y) {
        uint16_t* __restrict o = rows + size_t(y - t.first) * t.rowStride + size_t(x0);
        if (y == special) {
            int32_t last[K3];
            for (size_t c = 0; c < n; ++c) last[c] = 0;
            for (int32_t k = -kR; k <= kR; ++k) {
                const int32_t* r = colAt(int64_t(t.v2->b) - 1 + k);
                for (size_t c = 0; c < n; ++c) last[c] += r[c];
            }
            for (size_t c = 0; c < n; ++c) o[c] = uint16_t(M::mean(last[c]));
        } else {
            for (size_t c = 0; c < n; ++c) o[c] = uint16_t(M::mean(sums[c]));
        }
        if (y + 1 == t.v2i1) break;
        const int32_t* lead = colAt(int64_t(y) + kR + 1);
        const int32_t* trail = colAt(int64_t(y) - kR);
        for (size_t c = 0; c < n; ++c) sums[c] += lead[c] - trail[c];
    }
}

// Scratch shared by the phases of every tile: it only grows, so no tile pays for clearing it.
inline void grow(std::vector<int32_t>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

struct cGeometry {
    int32_t W, H;       // stored size of the padded tile
    int32_t cx0, cx1, cy0, cy1;  // core, relative to the tile
    int32_t labX0, labX1, labY0, labY1;  // stored indices the Lab conversion covers (inclusive ranges as [0, 1))
};

// Rows of the tile one thread takes from the host's samples to the mix: core rows [c0, c1), the
// column passes' rows and the row passes' rows [r0, r1) worked back from them, in rows of its own
// (row y at rows + (y - r0) * rowStride). The whole tile is one band.
struct cBand {
    uint16_t* rows = nullptr;
    int32_t r0 = 0, r1 = 0, v1i0 = 0, v1i1 = 0, c0 = 0, c1 = 0;
    bool v1Special = false, v2Special = false;
};

// Rows of `rows` a tile of height H may use: the tile's own and the rows that bands recompute.
constexpr int32_t rowsCapacity(int32_t H) { return H + H / 4 + 8; }

// Both box passes of one axis, worked back from the core: the second pass (h2 along rows, v2 along
// columns) runs over the blur's frame, the first over the frame widened by the radius. A pass's
// `i0, i1` are the stored indices it must deliver; `r0, r1` the stored rows the row phase reads.
template <class S, int CH, class Mix>
struct cTileRun {
    using K = cKernels<S, CH, Mix>;

    const cPixelBlock& source;
    cPixelBlock& destination;
    uint16_t* rows;
    std::vector<std::vector<int32_t>>& lines;

    cGeometry g{};
    int32_t fx0 = 0, fx1 = 0, fy0 = 0, fy1 = 0;  // the blur's frame
    cPass h1, h2, v1, v2;
    int32_t h1i0 = 0, h1i1 = 0, h2i0 = 0, h2i1 = 0, v1i0 = 0, v1i1 = 0, v2i0 = 0, v2i1 = 0, r0 = 0, r1 = 0;
    bool h1Special = false, h2Special = false;
    int32_t ch = 0;
    // `rows` holds the core's columns, row by row over the whole tile height, each row planar.
    size_t rowPlane = 0, rowStride = 0;
    uint16_t* inputL = nullptr;  // core rows by core columns: L, or planar Lab for the held mixes
    size_t inputStride = 0;
    // Line 1 of the row phase: positions [p0, p1), its stored part [s0, s1); line 2: positions
    // [q0, q1), pass 1 writes stored index s at s - q0.
    int32_t p0 = 0, p1 = 0, s0 = 0, s1 = 0, q0 = 0, q1 = 0;
    size_t ext1 = 0, ext2 = 0;

    // Set: the mix writes the core here in the working scale (core rows by core columns, three
    // samples each) instead of the host's depth into `destination`.
    int32_t* core = nullptr;

    cTileRun(const cPixelBlock& source, cPixelBlock& destination, uint16_t* rows,
             std::vector<std::vector<int32_t>>& lines, int32_t* core)
        : source(source), destination(destination), rows(rows), lines(lines), core(core) {}

    // False when the tile leaves nothing to compute.
    bool plan();
    // Core rows [c0, c1) with their rows placed at `at`.
    cBand band(int32_t c0, int32_t c1, uint16_t* at) const;
    cColumns columns(const cBand& band) const {
        return {band.rows, band.r0, rowStride, g.H, band.v1i0, band.v1i1, band.c0, band.c1, &v1, &v2,
                band.v1Special, band.v2Special};
    }
    void rowsPhase(const cBand& band, int part, int32_t b, int32_t e);
    void columnsPhase(const cColumns& cv, int32_t chunkValues, int part, int32_t b, int32_t e);
    void mixPhase(const cBand& band, int32_t b, int32_t e);
    template <class D, class Kernel>
    void mixRow(const cBand& band, int32_t y, D* out, int32_t outCh, Kernel mix);
    bool fitsSixteenBits() const;
    bool runPhases(KERNEL::cWorkerPool& pool);
    bool runBands(KERNEL::cWorkerPool& pool, int32_t count);
    // False, having written nothing, when a working block's sample it would read does not fit 16 bits.
    bool run(KERNEL::cWorkerPool& pool);
};

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::plan() {
    constexpr int32_t kR = Mix::kR;
    const KERNEL::cRect P = source.outerRect, C = source.innerRect;
    g.W = P.x1 - P.x0;
    g.H = P.y1 - P.y0;
    g.cx0 = C.x0 - P.x0;
    g.cx1 = C.x1 - P.x0;
    g.cy0 = C.y0 - P.y0;
    g.cy1 = C.y1 - P.y0;
    // The Lab stage walks the core widened by its border; clamped positions repeat the edge.
    g.labX0 = clampIndex(int64_t(g.cx0) - Mix::kLabBorder, g.W);
    g.labX1 = clampIndex(int64_t(g.cx1) + Mix::kLabBorder - 1, g.W) + 1;
    g.labY0 = clampIndex(int64_t(g.cy0) - Mix::kLabBorder, g.H);
    g.labY1 = clampIndex(int64_t(g.cy1) + Mix::kLabBorder - 1, g.H) + 1;

    // The blur's frame is the core widened by step 2's border; the row passes run kR further out
    // first, the column passes likewise.
    fx0 = g.cx0 - Mix::kBorder;
    fx1 = g.cx1 + Mix::kBorder;
    fy0 = g.cy0 - Mix::kBorder;
    fy1 = g.cy1 + Mix::kBorder;
    h2 = cPass(fx0, fx1, g.W, kR);
    h1 = cPass(fx0 - kR, fx1 + kR, g.W, kR);
    v2 = cPass(fy0, fy1, g.H, kR);
    v1 = cPass(fy0 - kR, fy1 + kR, g.H, kR);
    // Work back from the core to what each pass must deliver.
    h2i0 = h2.from(g.cx0), h2i1 = h2.to(g.cx1);
    h1i0 = h1.from(h2.readFrom(h2i0, h2i1)), h1i1 = h1.to(h2.readTo(h2i0, h2i1));
    v2i0 = v2.from(g.cy0), v2i1 = v2.to(g.cy1);
    v1i0 = v1.from(v2.readFrom(v2i0, v2i1)), v1i1 = v1.to(v2.readTo(v2i0, v2i1));
    r0 = v1.readFrom(v1i0, v1i1), r1 = v1.readTo(v1i0, v1i1);
    if (h2i0 >= h2i1 || v2i0 >= v2i1 || h1i0 >= h1i1 || v1i0 >= v1i1 || r0 >= r1) return false;

    ch = int32_t(source.bytesPerPixel / sizeof(S));
    rowPlane = size_t(h2i1 - h2i0);
    rowStride = lineRounded(3 * rowPlane);
    inputL = rows + rowStride * size_t(rowsCapacity(g.H));
    inputStride = lineRounded(Mix::kHeld ? 3 * rowPlane : rowPlane);
    h1Special = h1.special(h1i0, h1i1), h2Special = h2.special(h2i0, h2i1);

    p0 = h1i0 - kR, p1 = h1i1 + kR;
    s0 = std::max(p0, 0), s1 = std::min(p1, g.W);
    q0 = h2i0 - kR, q1 = h2i1 + kR;
    ext1 = size_t(p1 - p0), ext2 = size_t(std::max(q1, h1i1) - q0);
    return true;
}

template <class S, int CH, class Mix>
cBand cTileRun<S, CH, Mix>::band(int32_t c0, int32_t c1, uint16_t* at) const {
    cBand b;
    b.rows = at;
    b.c0 = c0, b.c1 = c1;
    b.v1i0 = v1.from(v2.readFrom(c0, c1)), b.v1i1 = v1.to(v2.readTo(c0, c1));
    b.r0 = v1.readFrom(b.v1i0, b.v1i1), b.r1 = v1.readTo(b.v1i0, b.v1i1);
    b.v1Special = v1.special(b.v1i0, b.v1i1), b.v2Special = v2.special(c0, c1);
    return b;
}

// Rows: host samples -> Lab (RGB outside the Lab stage's area, as the chain holds it there), then
// both row passes. Each line is laid out by position, clamped positions hold copies of the edge
// pixel, so the passes run over plain arrays.
template <class S, int CH, class Mix>
void cTileRun<S, CH, Mix>::rowsPhase(const cBand& band, int part, int32_t b, int32_t e) {
    constexpr int32_t kR = Mix::kR;
    std::vector<int32_t>& buf = lines[size_t(part)];
    grow(buf, 3 * (ext1 + ext2));
    int32_t* e1 = buf.data();
    int32_t* e2 = e1 + 3 * ext1;
    auto replicate = [](int32_t* line, size_t plane, int32_t first, int32_t last, int32_t from) {
        for (int c = 0; c < 3; ++c, line += plane)
            for (int32_t j = first; j < last; ++j) line[j] = line[from];
    };
    // The box pass over every channel, and the position the clamped write gives to the pass's
    // last position (`special`), at `at` of the output.
    auto pass = [](const int32_t* in, size_t inPlane, int32_t count, auto* out, size_t outPlane) {
        for (int c = 0; c < 3; ++c) boxLine<Mix>(in + size_t(c) * inPlane, count, out + size_t(c) * outPlane);
    };
    auto lastPosition = [&](const int32_t* in, size_t inPlane, int32_t inFirst, const cPass& h, auto* out,
                            size_t outPlane, size_t at) {
        for (int c = 0; c < 3; ++c) {
            int32_t sum = 0;
            for (int32_t k = -kR; k <= kR; ++k)
                sum += in[size_t(c) * inPlane + size_t(clampIndex(int64_t(h.b) - 1 + k, g.W) - inFirst)];
            out[size_t(c) * outPlane + at] = std::remove_reference_t<decltype(*out)>(Mix::mean(sum));
        }
    };
    for (int32_t y = band.r0 + b; y < band.r0 + e; ++y) {
        const S* in = reinterpret_cast<const S*>(source.data + size_t(y) * source.rowBytes);
        // The host's rows may lie far apart in its image: ask for a later row's span early.
        if (y + kPrefetchRows < band.r1) {
            const uint8_t* ahead = source.data + size_t(y + kPrefetchRows) * source.rowBytes + size_t(s0) * source.bytesPerPixel;
            const size_t span = size_t(s1 - s0) * source.bytesPerPixel;
            for (size_t off = 0; off < span; off += 64) __builtin_prefetch(ahead + off);
        }
        auto convert = [&](int32_t x0, int32_t x1, bool lab) {
            if (x0 >= x1) return;
            const S* at = in + size_t(x0) * size_t(ch);
            int32_t* out = e1 + size_t(x0 - p0);
            if (lab)
                K::convertLab(at, ch, x1 - x0, out, ext1);
            else
                K::convertRgb(at, ch, x1 - x0, out, ext1);
        };
        if constexpr (kWorkingSource<S>) {
            convert(s0, s1, false);
        } else if (y >= g.labY0 && y < g.labY1) {
            convert(s0, std::min(s1, g.labX0), false);
            convert(std::max(s0, g.labX0), std::min(s1, g.labX1), true);
            convert(std::max(s0, g.labX1), s1, false);
        } else {
            convert(s0, s1, false);
        }
        replicate(e1, ext1, 0, s0 - p0, s0 - p0);
        replicate(e1, ext1, s1 - p0, p1 - p0, s1 - 1 - p0);
        // The core lies inside the Lab stage's area: keep its input L for the mix (the band's own
        // core rows: a neighbouring band writes its own).
        if (y >= band.c0 && y < band.c1) {
            uint16_t* to = inputL + size_t(y - v2i0) * inputStride;
            if constexpr (Mix::kHeld)
                takeLab(e1 + size_t(h2i0 - p0), ext1, h2i1 - h2i0, to, rowPlane);
            else
                takeL(e1 + size_t(h2i0 - p0), h2i1 - h2i0, to);
        }

        int32_t* b1 = e2 + size_t(h1i0 - q0);
        pass(e1, ext1, h1i1 - h1i0, b1, ext2);
        if (h1Special) lastPosition(e1, ext1, p0, h1, b1, ext2, size_t(h1.hi - 1 - h1i0));
        // Line 2's clamped positions: stored 0 before, stored W - 1 after.
        replicate(e2, ext2, 0, std::max(0, -q0), -q0);
        replicate(e2, ext2, std::max(0, g.W - q0), q1 - q0, g.W - 1 - q0);

        uint16_t* out = band.rows + size_t(y - band.r0) * rowStride;
        pass(e2, ext2, h2i1 - h2i0, out, rowPlane);
        if (h2Special) lastPosition(e2, ext2, q0, h2, out, rowPlane, size_t(h2.hi - 1 - h2i0));
    }
}

// Columns, in chunks of a row's values: both column passes; the result replaces the chunk's own
// values of the core rows in `rows`, which no other chunk reads.
template <class S, int CH, class Mix>
void cTileRun<S, CH, Mix>::columnsPhase(const cColumns& cv, int32_t chunkValues, int part, int32_t b, int32_t e) {
    const int32_t values = int32_t(3 * rowPlane);
    std::vector<int32_t>& buf = lines[size_t(part)];
    grow(buf, size_t(kChunkValues) * size_t(v1i1 - v1i0 + 1));
    for (int32_t chunk = b; chunk < e; ++chunk) {
        const int32_t x0 = chunk * chunkValues;
        const int32_t x1 = std::min(x0 + chunkValues, values);
        if (x1 - x0 == kChunkValues)
            columnChunk<Mix, kChunkValues>(cv, x0, 0, buf.data());
        else if (x1 - x0 == kSharedChunkValues)
            columnChunk<Mix, kSharedChunkValues>(cv, x0, 0, buf.data());
        else
            columnChunk<Mix, 0>(cv, x0, size_t(x1 - x0), buf.data());
    }
}

// Mix, Lab back and the host's depth (or the working scale) over whole core rows. A frame position
// clamped onto a stored edge pixel is mixed once per position: those few pixels are redone
// afterwards.
template <class S, int CH, class Mix>
void cTileRun<S, CH, Mix>::mixPhase(const cBand& band, int32_t b, int32_t e) {
    const size_t n = size_t(h2i1 - h2i0);
    for (int32_t y = band.c0 + b; y < band.c0 + e; ++y) {
        if (kWorkingSource<S> || core != nullptr) {
            mixRow(band, y, core + size_t(y - v2i0) * 3 * n, 3, mixWork<Mix>);
        } else if constexpr (!kWorkingSource<S>) {
            S* out = reinterpret_cast<S*>(destination.data + size_t(y) * destination.rowBytes) + size_t(h2i0) * size_t(ch);
            mixRow(band, y, out, ch, K::mix);
        }
    }
}

// One core row into `out` (outCh samples per pixel) by the row kernel `mix`.
template <class S, int CH, class Mix>
template <class D, class Kernel>
void cTileRun<S, CH, Mix>::mixRow(const cBand& band, int32_t y, D* out, int32_t outCh, Kernel mix) {
    const int64_t colMultFirst = multiplicity(h2i0, fx0, fx1, g.W), colMultLast = multiplicity(h2i1 - 1, fx0, fx1, g.W);
    const S* in = reinterpret_cast<const S*>(source.data + size_t(y) * source.rowBytes) + size_t(h2i0) * size_t(ch);
    const uint16_t* blur = band.rows + size_t(y - band.r0) * rowStride;
    const int32_t n = h2i1 - h2i0;
    const int64_t rowMult = multiplicity(y, fy0, fy1, g.H);
    if (rowMult == 1) {
        // Edge pixels with another multiplicity go through the scalar mix, never both (the
        // source and destination may be one buffer).
        const int32_t a = colMultFirst != 1 ? 1 : 0, z = n > 1 && colMultLast != 1 ? n - 1 : n;
        const uint16_t* ls = inputL + size_t(y - v2i0) * inputStride;
        if (z > a) mix(ls + a, blur + size_t(a), rowPlane, ch, z - a, out + size_t(a) * size_t(outCh));
        if (a == 1) mixPixel<Mix>(in, blur, rowPlane, colMultFirst, out);
        if (z == n - 1)
            mixPixel<Mix>(in + size_t(z) * size_t(ch), blur + size_t(z), rowPlane, colMultLast,
                     out + size_t(z) * size_t(outCh));
    } else {
        for (int32_t x = h2i0; x < h2i1; ++x) {
            const size_t i = size_t(x - h2i0);
            mixPixel<Mix>(in + i * size_t(ch), blur + i, rowPlane, rowMult * multiplicity(x, fx0, fx1, g.W),
                     out + i * size_t(outCh));
        }
    }
}

// Host samples' Lab always fits the 16-bit rows. A working block from step 1 may not: its speck
// pass lifts L past 65535. Every sample the rows phase reads is checked, which covers the means
// and the input Lab kept for the mix (the mix itself reads the block's own 32-bit values).
template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::fitsSixteenBits() const {
    if constexpr (!kWorkingSource<S>) {
        return true;
    } else {
        // Rows shared on the pool: one thread reading the whole block first left the other idle.
        return KERNEL::ops::everyItem(r1 - r0, 3 * int64_t(s1 - s0), [&](int32_t i) {
            const S* in = reinterpret_cast<const S*>(source.data + size_t(r0 + i) * source.rowBytes) + size_t(s0) * size_t(ch);
            return fitsUint16(in, CH != 0 ? CH : ch, s1 - s0);
        });
    }
}

// Several threads, while the bands' rows fit: a band per thread. Every other way of sharing a
// tile waits between its phases, and each thread's next phase reads what the other one wrote, from
// the other core's cache; a band is computed from the host's samples to the mix by one thread.
// The rows a band's column passes read beyond its core are computed by both bands: when no worker
// helped with the last tile (no core free for one), the next tile takes the phases, which cost
// one thread nothing extra, until a worker helps again. So does a blur whose reach makes the
// bands recompute more than an eighth of the tile's rows (the wide blur: about 30% more row work,
// against 20% more throughput from the phases at two threads).
constexpr int32_t kMaxBands = 8;
constexpr int32_t kMaxBandOverlap = 8;  // recomputed rows at most 1/8 of the tile's

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::run(KERNEL::cWorkerPool& pool) {
    if (!plan()) return true;
    if (!fitsSixteenBits()) return false;
    const int32_t count = std::min({pool.Threads(), kMaxBands, v2i1 - v2i0});
    if (count > 1 && pool.Helped()) {
        int64_t bandRows = 0;
        for (int32_t k = 0; k < count; ++k) {
            const cBand b = band(v2i0 + (v2i1 - v2i0) * k / count, v2i0 + (v2i1 - v2i0) * (k + 1) / count, rows);
            bandRows += b.r1 - b.r0;
        }
        const cBand tile = band(v2i0, v2i1, rows);
        const int64_t tileRows = tile.r1 - tile.r0;
        if (bandRows <= rowsCapacity(g.H) && (bandRows - tileRows) * kMaxBandOverlap <= tileRows)
            return runBands(pool, count);
    }
    return runPhases(pool);
}

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::runBands(KERNEL::cWorkerPool& pool, int32_t count) {
    cBand bands[kMaxBands];
    uint16_t* at = rows;
    for (int32_t k = 0; k < count; ++k) {
        bands[k] = band(v2i0 + (v2i1 - v2i0) * k / count, v2i0 + (v2i1 - v2i0) * (k + 1) / count, at);
        at += size_t(bands[k].r1 - bands[k].r0) * rowStride;
    }
    const int32_t values = int32_t(3 * rowPlane);
    const int32_t chunks = (values + kChunkValues - 1) / kChunkValues;
    // The calling thread (part 0) times its own bands' stages.
    auto whole = [&](const cBand& b, int part) {
        auto stage = [&](KERNEL::timing::Stage st, const auto& body) {
            std::optional<KERNEL::timing::cStageClock> clock;
            if (part == 0) clock.emplace(st);
            body();
        };
        stage(KERNEL::timing::kFastRows, [&] { rowsPhase(b, part, 0, b.r1 - b.r0); });
        stage(KERNEL::timing::kFastColumns, [&] { columnsPhase(columns(b), kChunkValues, part, 0, chunks); });
        stage(KERNEL::timing::kFastMix, [&] { mixPhase(b, 0, b.c1 - b.c0); });
    };
    pool.parallelSection([&](KERNEL::cWorkerPool::cSection& s) {
        s.phase(count, 1, [&](int part, int32_t b, int32_t e) {
            for (int32_t k = b; k < e; ++k) whole(bands[k], part);
        }, false);
    });
    return true;
}

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::runPhases(KERNEL::cWorkerPool& pool) {
    const cBand tile = band(v2i0, v2i1, rows);
    const int32_t values = int32_t(3 * rowPlane);
    const int32_t chunkValues = pool.Threads() > 1 ? kSharedChunkValues : kChunkValues;
    const int32_t chunks = (values + chunkValues - 1) / chunkValues;
    const cColumns cv = columns(tile);
    auto rowsPart = [&](int part, int32_t b, int32_t e) { rowsPhase(tile, part, b, e); };
    auto columnsPart = [&](int part, int32_t b, int32_t e) { columnsPhase(cv, chunkValues, part, b, e); };
    auto mixPart = [&](int, int32_t b, int32_t e) { mixPhase(tile, b, e); };
    // One section per tile: each phase waits for the previous one's last grain; the calling thread
    // (part 0) times them.
    pool.parallelSection([&](KERNEL::cWorkerPool::cSection& s) {
        auto phase = [&](KERNEL::timing::Stage stage, int32_t count, int32_t grain, const auto& body, bool last) {
            std::optional<KERNEL::timing::cStageClock> clock;
            if (s.part == 0) clock.emplace(stage);
            s.phase(count, grain, body, !last);
        };
        phase(KERNEL::timing::kFastRows, tile.r1 - tile.r0, 8, rowsPart, false);
        phase(KERNEL::timing::kFastColumns, chunks, 1, columnsPart, false);
        phase(KERNEL::timing::kFastMix, tile.c1 - tile.c0, 8, mixPart, true);
    });
    return true;
}

template <class S, int CH>
bool runTile(const cPixelBlock& source, cPixelBlock& destination, KERNEL::cWorkerPool& pool, uint16_t* rows,
             std::vector<std::vector<int32_t>>& lines, int32_t* core, int32_t step2Mode) {
    if (step2Mode == cStep2::kBlurHalfMode)
        return cTileRun<S, CH, cHalfMix>(source, destination, rows, lines, core).run(pool);
    if (step2Mode == cStep2::kBlurThirdMode)
        return cTileRun<S, CH, cThirdMix>(source, destination, rows, lines, core).run(pool);
    if (step2Mode == cStep2::kChromaHeldMode)
        return cTileRun<S, CH, cChromaHeldMix>(source, destination, rows, lines, core).run(pool);
    if (step2Mode == cStep2::kWideHeldMode)
        return cTileRun<S, CH, cWideHeldMix>(source, destination, rows, lines, core).run(pool);
    return cTileRun<S, CH, cKeepMix>(source, destination, rows, lines, core).run(pool);
}

}  // namespace

bool cDefaultChainTile::Takes(int32_t step2Mode) {
    const cStep2Mode* row = findStep2Mode(step2Mode);
    return row != nullptr && row->fused != cFusedMix::none;
}

bool cDefaultChainTile::Accepts(const cPixelBlock& s, const cPixelBlock& d) {
    const bool rgb8 = s.mode == KERNEL::kModeRGB && s.bytesPerSample == 1;
    const bool rgb16 = s.mode == KERNEL::kModeRGB16 && s.bytesPerSample == 2;
    if (!(rgb8 || rgb16) || d.mode != s.mode || d.bytesPerSample != s.bytesPerSample) return false;
    if (s.sampling != 1 || d.sampling != 1 || s.data == nullptr || d.data == nullptr) return false;
    if (s.bytesPerPixel < 3 * s.bytesPerSample || d.bytesPerPixel < 3 * d.bytesPerSample) return false;
    if (!(s.outerRect == d.outerRect) || !(s.innerRect == d.innerRect)) return false;
    const KERNEL::cRect& o = s.outerRect;
    const KERNEL::cRect& i = s.innerRect;
    return o.x1 > o.x0 && o.y1 > o.y0 && i.x0 >= o.x0 && i.x1 <= o.x1 && i.y0 >= o.y0 && i.y1 <= o.y1 &&
           i.x1 > i.x0 && i.y1 > i.y0;
}

namespace {

// Host buffer memory of at least `bytes`, kept locked from tile to tile; it only grows.
void* grownMemory(std::unique_ptr<KERNEL::cMEM>& memory, void*& data, uint64_t bytes) {
    if (!memory || memory->Size() < bytes) {
        data = nullptr;
        memory.reset();
        if (bytes > UINT32_MAX) throw KERNEL::cMEMException("could not allocate mem handle", 18, "kernel/Memory");
        auto fresh = std::make_unique<KERNEL::cMEM>(uint32_t(bytes));
        data = fresh->Lock();
        memory = std::move(fresh);
    }
    return data;
}

}  // namespace

int32_t* cDefaultChainTile::Prepare(const cPixelBlock& source, KERNEL::cWorkerPool& pool, int32_t step2Mode,
                                    bool toCore) {
    if (!Takes(step2Mode)) throw std::logic_error("default chain tile: step 2 mode without a fused path");
    if (lines.size() < size_t(pool.Threads())) lines.resize(size_t(pool.Threads()));
    // Row-pass results (3 per pixel, the tile's rows and those bands recompute) and the core's
    // input L (1 per pixel; Lab, 3, for the held mixes), each row rounded up to whole cache lines,
    // the start aligned to one.
    const bool held = step2Mode == cStep2::kChromaHeldMode || step2Mode == cStep2::kWideHeldMode;
    const uint64_t W = uint64_t(source.outerRect.width());
    const int32_t H = source.outerRect.height();
    const uint64_t values = (3 * W + kLineValues) * uint64_t(rowsCapacity(H)) + ((held ? 3 : 1) * W + kLineValues) * uint64_t(H);
    const uint64_t bytes = values * sizeof(uint16_t) + 64;
    const auto start = reinterpret_cast<uintptr_t>(grownMemory(rowsMemory, rowsData, bytes));
    rows = reinterpret_cast<uint16_t*>((start + 63) & ~uintptr_t(63));
    // With steps after the blur, the core first goes to a working block of its own.
    const KERNEL::cRect inner = source.innerRect;
    const uint64_t coreBytes = toCore ? uint64_t(inner.width()) * uint64_t(inner.height()) * 3 * sizeof(int32_t) : 0;
    return toCore ? static_cast<int32_t*>(grownMemory(coreMemory, coreData, coreBytes)) : nullptr;
}

void cDefaultChainTile::Finish(int32_t* core, const KERNEL::cRect& inner, cPixelBlock& destination,
                               const cCoreStage& after) {
    std::unique_ptr<cPixelBlock> block(cPixelBlock::create(reinterpret_cast<uint8_t*>(core), inner.width(),
                                                           inner.height(), sizeof(int32_t), 3 * sizeof(int32_t), 0, 1,
                                                           KERNEL::kModeRGB32, uint32_t(3 * sizeof(int32_t)) * uint32_t(inner.width()),
                                                           inner.x0, inner.y0));
    after(*block);
    // The chain's own conversion to the host's depth, over the same rectangle.
    cPixelBlock::copyRegion(block.get(), &destination, inner.x0, inner.y0, inner.x0, inner.y0, inner);
}

void cDefaultChainTile::Run(const cPixelBlock& source, cPixelBlock& destination, KERNEL::cWorkerPool& pool,
                            int32_t step2Mode, const cCoreStage* after) {
    int32_t* core = Prepare(source, pool, step2Mode, after != nullptr);
    const size_t channels = source.bytesPerPixel / source.bytesPerSample;
    const bool whole = source.bytesPerPixel % source.bytesPerSample == 0 && source.rowBytes % source.bytesPerSample == 0 &&
                       destination.bytesPerPixel == source.bytesPerPixel &&
                       destination.rowBytes % destination.bytesPerSample == 0;
    if (!whole) throw std::logic_error("default chain tile: pixel layout not in whole samples");
    if (source.bytesPerSample == 1) {
        if (channels == 3)
            runTile<uint8_t, 3>(source, destination, pool, rows, lines, core, step2Mode);
        else if (channels == 4)
            runTile<uint8_t, 4>(source, destination, pool, rows, lines, core, step2Mode);
        else
            runTile<uint8_t, 0>(source, destination, pool, rows, lines, core, step2Mode);
    } else {
        if (channels == 3)
            runTile<uint16_t, 3>(source, destination, pool, rows, lines, core, step2Mode);
        else if (channels == 4)
            runTile<uint16_t, 4>(source, destination, pool, rows, lines, core, step2Mode);
        else
            runTile<uint16_t, 0>(source, destination, pool, rows, lines, core, step2Mode);
    }
    if (core != nullptr) Finish(core, source.innerRect, destination, *after);
}

bool cDefaultChainTile::AcceptsLab(const cPixelBlock& lab) {
    const KERNEL::cRect& o = lab.outerRect;
    const KERNEL::cRect& i = lab.innerRect;
    return lab.data != nullptr && lab.sampling == 1 && lab.bytesPerSample == sizeof(int32_t) &&
           lab.bytesPerPixel >= 3 * sizeof(int32_t) && lab.bytesPerPixel % sizeof(int32_t) == 0 &&
           lab.rowBytes % sizeof(int32_t) == 0 && o.x1 > o.x0 && o.y1 > o.y0 && i.x0 >= o.x0 && i.x1 <= o.x1 &&
           i.y0 >= o.y0 && i.y1 <= o.y1 && i.x1 > i.x0 && i.y1 > i.y0;
}

bool cDefaultChainTile::RunFromLab(const cPixelBlock& lab, cPixelBlock& destination, KERNEL::cWorkerPool& pool,
                                   int32_t step2Mode, const cCoreStage& after) {
    if (!AcceptsLab(lab)) throw std::logic_error("default chain tile: not a Lab working block");
    int32_t* core = Prepare(lab, pool, step2Mode, true);
    const bool done = lab.bytesPerPixel == 3 * sizeof(int32_t)
                          ? runTile<int32_t, 3>(lab, destination, pool, rows, lines, core, step2Mode)
                          : runTile<int32_t, 0>(lab, destination, pool, rows, lines, core, step2Mode);
    if (done) Finish(core, lab.innerRect, destination, after);
    return done;
}
