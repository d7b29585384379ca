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
// T is int64_t for any samples; int32_t gives the same for samples and offset of magnitude below
// 2^28 (no sum or difference then leaves 32 bits).
struct cImpulse {
    int64_t k = 0, off = 0;
    int32_t operator()(int64_t C, int64_t n, int64_t s, int64_t w, int64_t e) const { return apply(C, n, s, w, e); }
    template <typename T>
    int32_t apply(T C, T n, T s, T w, T e) const {
        const T mx = std::max(std::max(n, s), std::max(w, e)), mn = std::min(std::min(n, s), std::min(w, e));
        const T avg = (n + s + w + e) >> 2;
        const T o = T(off);
        T out = C;
        if (((mx - mn) >> 8) < k) {
            if (C > mx + o) out = (C + 2 * avg) / 3;
            if (C < mn - o) out = (out + 2 * avg) / 3;
        }
        return KERNEL::ops::saturate32(out);
    }
};

// The impulse pass from src into dst over src's frame, rows over plain pointers and shared by the
// worker pool. False (nothing done) unless the fast paths are on and both blocks are distinct 32-bit
// RGB blocks on one full-resolution grid; the caller then walks the frame with cursors.
bool impulseRows(const cImpulse& rule, KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst);

}  // namespace step2
