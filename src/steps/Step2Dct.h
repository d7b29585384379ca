// Step 2's DCT shrinkage of L: every 8 x 8 window at even image positions goes to the DCT, the
// coefficients below the noise's threshold (by the window's brightness) are dropped, and each pixel
// is the mean of the windows over it, weighted by how few coefficients each kept. Integer
// arithmetic throughout, so the result is the same on any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kernel/ops/Frame.h"

namespace step2 {

// The window's side and how far a result reads: the windows over a pixel reach 7 pixels past it.
inline constexpr int32_t kDctSide = 8;
inline constexpr int32_t kDctReach = kDctSide - 1;

// Thresholds of the window coefficients by brightness: the noise's sigma `level` in units of 16
// of L (about 1/16 of an 8-bit level) is the sigma in white; the shadows' is larger, three times
// in black (1 + 2 (1 - L)^2), as sensor noise after the tone curve is. A coefficient is kept at
// 2.7 sigma or more.
struct cDctThresholds {
    static constexpr int kBands = 256;
    std::array<int32_t, kBands> byBand{};  // by the window's mean L / 256
    static cDctThresholds forLevel(int64_t level);
};

// The shrunk L of the stored pixels src's frame falls on, from src's L (taken within 0..65535),
// kept until written into a block of the same frame: so dst may be src, or be written first by a
// pass over the other channels. With the fast paths on, bands of rows go to the worker pool.
class cDctShrunkL {
public:
    cDctShrunkL(const KERNEL::cPixelBlock* src, const cDctThresholds& t);
    // dst's L at every position of the frame; everything else of dst stays.
    void writeL(KERNEL::cPixelBlock* dst) const;

private:
    KERNEL::cRect frame{}, outer{};
    int32_t s = 1;
    KERNEL::ops::cAxis ax{}, ay{};
    int32_t c0 = 0, r0 = 0, W = 0, H = 0;  // the stored pixels the frame falls on
    std::vector<int32_t> result;
};

}  // namespace step2
