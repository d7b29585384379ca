// Step 2's DCT shrinkage of L: every 8 x 8 window at even image positions goes to the DCT, the
// coefficients below the noise's threshold (by the window's brightness) are dropped, and each pixel
// is the mean of the windows over it, weighted by how few coefficients each kept. Integer
// arithmetic throughout, so the result is the same on any number of threads.
#pragma once

#include <algorithm>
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
    std::array<int32_t, kBands> gain{};    // the shadows' gain, 1024 in white
    int64_t level = 0;
    static cDctThresholds forLevel(int64_t level);
    // The noise's sigma at a pixel of L 0..65535, `perLevel` units of sigma per unit of the level in white.
    int64_t sigmaAt(int64_t L, int64_t perLevel) const {
        return perLevel * level * gain[size_t(std::clamp<int64_t>(L >> 8, 0, kBands - 1))] >> 10;
    }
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

// The guide explains chroma by L alone; colour that varies on its own (a coloured texture) would go
// with the noise. What it leaves out of a pixel comes back in the share by which the energy of the
// residual about it (over n pixels) stands above the noise's (`floor`, the same n pixels' worth):
// none in a flat noisy area, nearly all where the colour has detail of its own.
int32_t withResidual(int64_t guided, int64_t residual, int64_t energy, int64_t floor);
// The noise's sigma against which the residuals are weighed, per unit of the level: in L (the
// shrinkage's own sigma is 16 per unit) and in a and b.
inline constexpr int64_t kLumaNoisePerLevel = 16, kChromaNoisePerLevel = 32;

// Windows of the chroma's guided filter are at most this radius: with the DCT's reach it stays within
// step 2's widest border.
inline constexpr int32_t kMaxChromaRadius = 14;
static_assert(kDctReach + 2 * kMaxChromaRadius + kDctResidualRadius <= steps::reach::kStep2MaxBorder);
static_assert(kDctWideChroma <= kMaxChromaRadius && kDctFineChroma <= kMaxChromaRadius);

// The result over the stored pixels src's frame falls on, from src (each channel taken within
// 0..65535): L by the DCT shrinkage for the noise's `level`, a and b by a guided filter of radius
// `chromaRadius` on the shrunk L with the residual above the noise added back (0 keeps them). Kept until written, so dst may be src. With the fast
// paths on, rows go to the worker pool; the result is the same.
struct cPlane;  // the centred L the windows read

class cDctGuided {
public:
    cDctGuided(const KERNEL::cPixelBlock* src, int64_t level, int32_t chromaRadius);
    // dst at every position of the frame.
    void writeTo(KERNEL::cPixelBlock* dst) const;

private:
    void restoreL(const cPlane& P, const cDctThresholds& t, int64_t perLevel);
    void guide(const KERNEL::cPixelBlock* src, int32_t r, int64_t eps, const cDctThresholds& t, int64_t perLevel);

    KERNEL::cRect frame{}, outer{};
    int32_t s = 1;
    KERNEL::ops::cAxis ax{}, ay{};
    int32_t c0 = 0, r0 = 0, W = 0, H = 0;      // the stored pixels the frame falls on
    int32_t gx0 = 0, gy0 = 0, gW = 0, gH = 0;  // those and the guide's reach around them
    std::vector<int32_t> L, frameL, A, B;      // shrunk L over the latter; L, A and B over the former
};

}  // namespace step2
