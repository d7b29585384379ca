// blurKernel of the working class over whole lines, rows shared by the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/PixelBlock.h"

namespace KERNEL::ops {

// The separable byte-weight convolution of `self`'s frame (margins applied) into `dst` with the
// weights w(0) .. w(R). Returns false, having written nothing, when the fast path does not cover
// the blocks (then the cursor walk runs). With `firstOnly` the other channels may be left as
// they were.
bool blurKernelFast(cPixelBlock* self, cPixelBlock* dst, const std::vector<int64_t>& w, bool firstOnly = false);

// The weights 255 exp(-i^2 / divisor), i = 0 .. R, R the last non-zero one.
std::vector<int64_t> byteWeights(double divisor);

// `blur` of the working class for a sigma below 2.5 on the fast path, channel 0 only; false (having
// written nothing) when the fast path does not take it.
bool blurFirstChannelFast(cPixelBlock* self, cPixelBlock* dst, double sigma);

}  // namespace KERNEL::ops
