// The iterated box blur's arithmetic, written once for the blur operation (BlurLarge.cpp) and the
// fused default-chain path: the box a sigma gives, and the mean of one box.
#pragma once

#include <cstdint>

namespace KERNEL::ops {

// The box for a sigma at a sampling factor: the integer part of sigma is the radius in image pixels
// (r stored pixels, rr = r x s image pixels), n = 2r + 1 taps, f = 1/n; a fractional part of at least
// one half adds a third pass. Sigma is clamped to 0..maxRadius (NaN counts as 0).
struct cBoxGeometry {
    int32_t r = 0, rr = 0, n = 1, passes = 2;
    float f = 1.0f;
};

constexpr cBoxGeometry boxGeometry(float sigma, int32_t s, int32_t maxRadius) {
    if (!(sigma >= 0.0f)) sigma = 0.0f;
    if (sigma > float(maxRadius)) sigma = float(maxRadius);
    cBoxGeometry g;
    const int32_t R = int32_t(sigma);
    g.r = R / s;
    g.rr = g.r * s;
    g.n = 2 * g.r + 1;
    g.f = 1.0f / float(g.n);
    g.passes = (sigma - float(R) >= 0.5f) ? 3 : 2;
    return g;
}

// The mean of a box: its exact integer sum times f in single precision, truncated. A sum that
// fits 32 bits converts to float as its 64-bit twin does, so either width gives the same mean.
template <class Sum>
inline int32_t boxMean(Sum sum, float f) {
    return int32_t(float(sum) * f);
}

}  // namespace KERNEL::ops
