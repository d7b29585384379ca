// Line kernels of the fused tile path: box means along a line, the host's samples to the
// working scale and Lab. Lines are planar (a channel's values, then the next channel's).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernel/Lab.h"
#include "kernel/SampleScale.h"
#include "kernel/ops/Clones.h"

namespace fused {
// Internal linkage: the path is one translation unit (DefaultChainTile.cpp), and the compiler
// inlines across its phases as it would within one file.
namespace {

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
// Means of host samples' Lab or RGB values lie in 0..65535 (a and b of host samples cannot reach
// -1), so the tile's row-pass and column-pass results are kept in 16 bits: half the cache.
template <class M>
NOCTIVA_LINE_CLONES void boxLine(const int32_t* ext, int32_t count, uint16_t* out) {
    boxLineT<M>(ext, count, out);
}

// A Lab working block that step 1 has filled already holds what step 2 reads: taken as it is.
template <class S>
constexpr bool kWorkingSource = std::is_same_v<S, int32_t>;

// Host sample to the working scale, as the block conversion scales it.
template <class S>
inline int32_t toWork(S v) {
    if constexpr (kWorkingSource<S>)
        return v;
    else
        return KERNEL::scaled<S, int32_t>(v);
}
// The working scale (v already in 0..65535) to the host's depth, or kept for steps that follow.
template <class D>
inline D fromWork(int32_t v) {
    return KERNEL::scaled<int32_t, D>(v);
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

}  // namespace

// Input L of a Lab line's pixels [0, n).
void takeL(const int32_t* L, int32_t n, uint16_t* out);
// Input Lab (planes `plane` apart in, `outPlane` apart out) for the held mixes.
void takeLab(const int32_t* lab, size_t plane, int32_t n, uint16_t* out, size_t outPlane);
// True when the first three samples of each of n pixels (`step` samples apart) lie in 0..65535.
bool fitsUint16(const int32_t* p, int32_t step, int32_t n);

}  // namespace fused
