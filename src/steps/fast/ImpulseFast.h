// Step 2's impulse filter: the rule for one luminance sample, written once, and its walk over plain
// rows for the common layout.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernel/ops/Frame.h"

namespace KERNEL {
class cPixelBlock;
}

namespace step2 {

// L of a pixel from its own L and its four neighbours' (north, south, west, east): a pixel that
// stands out by more than `off` from flat surroundings (spread below k in units of 256) is pulled
// towards their mean, once if above, once more if below.
struct cImpulse {
    int64_t k = 0, off = 0;
    int32_t operator()(int64_t C, int64_t n, int64_t s, int64_t w, int64_t e) const {
        const int64_t mx = std::max({n, s, w, e}), mn = std::min({n, s, w, e});
        const int64_t avg = (n + s + w + e) >> 2;
        int64_t out = C;
        if (((mx - mn) >> 8) < k) {
            if (C > mx + off) out = (C + 2 * avg) / 3;
            if (C < mn - off) out = (out + 2 * avg) / 3;
        }
        return KERNEL::ops::saturate32(out);
    }
};

// The impulse pass from src into dst over src's frame, rows over plain pointers and shared by the
// worker pool. False (nothing done) unless the fast paths are on and both blocks are distinct 32-bit
// RGB blocks on one full-resolution grid; the caller then walks the frame with cursors.
bool impulseRows(const cImpulse& rule, KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst);

}  // namespace step2
