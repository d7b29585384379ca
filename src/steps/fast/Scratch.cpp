#include "steps/fast/Scratch.h"

#include "kernel/ops/FastPath.h"
#include <memory>

namespace steps::fast {

KERNEL::ops::BlockPtr scratchLike(const KERNEL::cPixelBlock* like, size_t slot) {
    if (slot >= kScratchSlots || !KERNEL::ops::usable(like) || like->bytesPerSample != 4) return nullptr;
    // Grown without keeping or clearing what it held: a working block's contents are undefined, and
    // its pages are first touched by the passes that fill it, on the threads that run them.
    struct cSlot {
        std::unique_ptr<int32_t[]> data;
        size_t words = 0;
    };
    thread_local cSlot slots[kScratchSlots];
    const size_t words = (size_t(like->storedRows()) * like->rowBytes + sizeof(int32_t) - 1) / sizeof(int32_t);
    cSlot& mem = slots[slot];
    if (mem.words < words) {
        mem.data.reset();
        mem.data = std::make_unique_for_overwrite<int32_t[]>(words);
        mem.words = words;
    }
    return std::make_unique<KERNEL::cRGB32PixelBlock>(reinterpret_cast<uint8_t*>(mem.data.get()), like->outerRect,
                                                      like->innerRect, like->bytesPerSample, like->bytesPerPixel,
                                                      like->sampling, like->mode, like->rowBytes);
}

KERNEL::ops::BlockPtr workingLike(KERNEL::cPixelBlock* like, size_t slot) {
    if (KERNEL::ops::fastEnabled())
        if (KERNEL::ops::BlockPtr b = scratchLike(like, slot)) return b;
    return KERNEL::ops::lockedEmpty(like);
}

}  // namespace steps::fast
