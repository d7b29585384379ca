// blurKernel of the working class over whole lines, rows shared by the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/PixelBlock.h"

namespace KERNEL::ops {

// The separable byte-weight convolution of `self`'s frame (margins applied) into `dst` with the
// weights w(0) .. w(R). Returns false, having written nothing, when the fast path does not cover
// the blocks (then the cursor walk runs).
bool blurKernelFast(cPixelBlock* self, cPixelBlock* dst, const std::vector<int64_t>& w);

}  // namespace KERNEL::ops
