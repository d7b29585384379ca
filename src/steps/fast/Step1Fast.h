// Step 1 without its two working copies: the chroma medians write straight into the output's a and b
// (or, in place, into a block of their own), the limit is applied there, and the grid smoothing takes its snapshot in thread scratch.
// Same operations in the same order as the general path, so the same output bits.
#pragma once

#include "kernel/Types.h"
#include "steps/Step1Passes.h"

namespace steps::fast {

// rule: the grid edge rule when the mode smooths the grid, else null. src and dst are one block (in
// place: the medians then go to a block of their own) or two that do not overlap. Returns false,
// having written nothing, when the fast paths are off or the blocks are not working blocks of one
// geometry at full resolution (then the general path runs). chroma: where a and b are wanted (null:
// the whole frame); it is held to the frame, and dst's a and b outside it are left as they are.
bool step1Fast(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const step1::ChromaMedian& cm,
               const step1::EdgeRule* rule, const KERNEL::cRect* chroma = nullptr);

}  // namespace steps::fast
