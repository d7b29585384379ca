// The wavelet shrinkage of step 2 over planar lines: each level's row and column means, the detail
// bands' soft thresholds and the residual are computed on planes of L alone, without the level
// blocks, with the same taps, edge rule and truncations as splitLevel on blocks, so the output
// equals the general path's bit for bit. Rows are shared by the worker pool; one parallel section
// per call, a phase per level.
#pragma once

#include <cstdint>

namespace KERNEL {
class cPixelBlock;
}

namespace step2 {

// T holds the remapped thresholds of `levels` levels (3 or 5). Returns false, having written
// nothing, when the fast path does not cover the call (then the general path runs): the fast paths
// are off, a view other than 0 is asked for, the blocks are not working blocks on one grid, nothing
// is covered, or samples or thresholds lie so far out that 32-bit sums could overflow.
bool waveletShrinkFast(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const int64_t* T, int levels,
                       int32_t view);

}  // namespace step2
