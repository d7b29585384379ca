// Step 2's median, rank filter and texture-weighted blend (its mode 4), one code for the general
// path and the fast one: the working block comes from thread scratch when the fast paths are on,
// and the texture pass runs over rows shared by the worker pool.
#pragma once

#include <cstdint>

namespace KERNEL {
class cPixelBlock;
}

namespace step2 {

// k: the rank filter's threshold and the median's offset (10 - strength / 10); threshold: the
// median's threshold (already threshold setting + k + 1).
void medianRankBlend(int64_t k, int32_t threshold, KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst);

}  // namespace step2
