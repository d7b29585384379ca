// Working blocks for the steps' fast paths over memory the calling thread keeps from tile to tile.
// A block from the host's buffers costs an allocation, fresh pages and their faults on every tile,
// which for a 300 x 300 tile outweighs the per-pixel work of most steps.
#pragma once

#include <cstddef>

#include "kernel/ops/Frame.h"

namespace steps::fast {

constexpr size_t kScratchSlots = 3;

// A block of `like`'s geometry, mode and row layout, not filled, over this thread's slot `slot`
// (0 .. kScratchSlots - 1). Two blocks of one slot alive at once share their pixels. Null when
// `like` is not a usable working block (32-bit samples); then the caller takes its general path.
KERNEL::ops::BlockPtr scratchLike(const KERNEL::cPixelBlock* like, size_t slot);

// A working block of `like`'s geometry: thread scratch when the fast paths are on, else (and when
// `like` is no working block) a locked block from the host's buffers, as the general path makes.
KERNEL::ops::BlockPtr workingLike(KERNEL::cPixelBlock* like, size_t slot);

}  // namespace steps::fast
