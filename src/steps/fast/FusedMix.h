// The fused tile path's per-pixel pass: the mode's mix of input and blurred values, Lab back and
// the host's depth (or the working scale), over one core row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernel/ops/Clones.h"
#include "steps/fast/FusedLines.h"

namespace fused {
// Internal linkage: the path is one translation unit (DefaultChainTile.cpp), and the compiler
// inlines across its phases as it would within one file.
namespace {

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

// Row kernels for one sample type and pixel layout, compiled for AVX2 and for the baseline.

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

}  // namespace
}  // namespace fused
