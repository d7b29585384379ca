// The wavelet shrinkage of step 2 over planar lines: each level's row and column means, the detail
// bands' soft thresholds and the residual are computed on planes of L alone, without the level
// blocks, with the same taps, edge rule and truncations as splitLevel on blocks, so the output
// equals the general path's bit for bit. The covered rows go in strips to at most two fronts: the
// calling thread's from the top and, when a helper comes in time, one from the bottom, each with
// planes of its own, running every level over the rows its strips add. No front waits for the
// other; where they meet, each recomputes the rows its levels read beyond its strips.
#pragma once

#include <cstdint>

namespace KERNEL {
class cPixelBlock;
}

namespace step2 {

// L = (keep x input L + shrunk x shrunk L) / divisor, in 64 bits, truncating toward zero.
struct cWaveletMix {
    int64_t keep, shrunk, divisor;
    int32_t L(int64_t input, int64_t shrunkL) const { return int32_t((keep * input + shrunk * shrunkL) / divisor); }
};

// T holds the remapped thresholds of `levels` levels (3 or 5). Returns false when the fast path
// does not cover the call (then the general path runs and writes all of dst's frame): the fast
// paths are off, a view other than 0 is asked for, the blocks are not distinct working blocks on
// one grid, nothing is covered, or samples or thresholds lie so far out that 32-bit sums could
// overflow (found as the strips come, so rows of dst's frame may have been written by then).
// With `mix`, dst's L is the mix of src's L and the shrunk L instead (mixedWavelet without its working
// block). splitAt >= 0 (for tests): both fronts on the calling thread, the bottom one from strip
// splitAt on.
struct cWaveletMix;
bool waveletShrinkFast(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const int64_t* T, int levels,
                       int32_t view, const cWaveletMix* mix = nullptr, int32_t splitAt = -1);

}  // namespace step2
