// Step 2's DCT shrinkage of L: every 8 x 8 window at even image positions goes to the DCT, the
// coefficients below the noise's threshold (by the window's brightness) are dropped, and each pixel
// is the mean of the windows over it, weighted by how few coefficients each kept. Integer
// arithmetic throughout, so the result is the same on any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kernel/ops/Frame.h"
#include "steps/Reach.h"
#include "steps/Step2Parameters.h"

namespace step2 {

// The window's side and how far a result reads: the windows over a pixel reach 7 pixels past it.
inline constexpr int32_t kDctSide = 8;
inline constexpr int32_t kDctReach = kDctSide - 1;
static_assert(kDctReach == kDctWindowReach, "the mode rows' reach");

// Thresholds of the window coefficients by brightness: the noise's sigma `level` in units of 16
// of L (about 1/16 of an 8-bit level) is the sigma in white; the shadows' is larger, three times
// in black (1 + 2 (1 - L)^2), as sensor noise after the tone curve is. A coefficient is kept at
// 2.7 sigma or more.
struct cDctThresholds {
    static constexpr int kBands = 256;
    std::array<int32_t, kBands> byBand{};  // by the window's mean L / 256
    static cDctThresholds forLevel(int64_t level);
};

// Chroma's guided filter, per pixel: the least-squares line of a chroma channel on L in one window
// of n pixels from its sums (of L, L^2, chroma, L x chroma), the slope held down by eps (nneps = n^2 eps)
// and kept in 1/kSlopeOne steps, the offset in the same scale times n (no division until the end);
// and a pixel's chroma from the sums of the lines of the n windows over it and its own L.
inline constexpr int64_t kSlopeOne = 4096;
inline constexpr int64_t kMaxSlope = 16;
void lineOfWindow(int64_t n, int64_t sI, int64_t sII, int64_t sP, int64_t sIP, double nneps, int64_t& slope,
                  int64_t& offset);
int32_t chromaOfLines(int64_t n, int64_t slopes, int64_t offsets, int64_t L);

// Windows of the chroma's guided filter are at most this radius: with the DCT's reach it stays within
// step 2's widest border.
inline constexpr int32_t kMaxChromaRadius = 16;
static_assert(kDctReach + 2 * kMaxChromaRadius <= steps::reach::kStep2MaxBorder);
static_assert(kDctWideChroma <= kMaxChromaRadius && kDctFineChroma <= kMaxChromaRadius);

// The result over the stored pixels src's frame falls on, from src (each channel taken within
// 0..65535): L by the DCT shrinkage for the noise's `level`, a and b by a guided filter of radius
// `chromaRadius` on the shrunk L (0 keeps them). Kept until written, so dst may be src. With the fast
// paths on, rows go to the worker pool; the result is the same.
class cDctGuided {
public:
    cDctGuided(const KERNEL::cPixelBlock* src, int64_t level, int32_t chromaRadius);
    // dst at every position of the frame.
    void writeTo(KERNEL::cPixelBlock* dst) const;

private:
    void guide(const KERNEL::cPixelBlock* src, int32_t r, int64_t eps);

    KERNEL::cRect frame{}, outer{};
    int32_t s = 1;
    KERNEL::ops::cAxis ax{}, ay{};
    int32_t c0 = 0, r0 = 0, W = 0, H = 0;      // the stored pixels the frame falls on
    int32_t gx0 = 0, gy0 = 0, gW = 0, gH = 0;  // those and the guide's reach around them
    std::vector<int32_t> L, A, B;              // L over the latter, A and B over the former
};

}  // namespace step2
