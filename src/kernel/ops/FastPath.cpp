/*
 * Keeps the fast-path context and the fresh-copy mark as function-local statics; copyInto reads
 * and clears the mark, skipping the copy only while the fast paths are on and the mark names this
 * exact pair.
 */
#include "kernel/ops/FastPath.h"

#include "kernel/PixelBlock.h"

namespace KERNEL::ops {

cFastPaths& fastPaths() {
    static cFastPaths paths;
    return paths;
}

cFreshCopy& freshCopy() {
    static cFreshCopy mark;
    return mark;
}

void copyInto(cPixelBlock* src, cPixelBlock* dst) {
    const cFreshCopy mark = freshCopy();
    // Cleared before the test, so every call ends the mark, whether or not the copy then runs.
    freshCopy() = {};
    if (fastEnabled() && mark.src == src && mark.dst == dst && src != nullptr) return;
    src->copyTo(dst);
}

}  // namespace KERNEL::ops
