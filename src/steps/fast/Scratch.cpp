#include "steps/fast/Scratch.h"

#include "kernel/ops/FastPath.h"
#include <memory>
#include <vector>

namespace steps::fast {

KERNEL::ops::BlockPtr scratchLike(const KERNEL::cPixelBlock* like, size_t slot) {
    if (slot >= kScratchSlots || !KERNEL::ops::usable(like) || like->bytesPerSample != 4) return nullptr;
    thread_local std::vector<int32_t> slots[kScratchSlots];
    const size_t bytes = size_t(like->storedRows()) * like->rowBytes;
    std::vector<int32_t>& mem = slots[slot];
    if (mem.size() * sizeof(int32_t) < bytes) mem.resize((bytes + sizeof(int32_t) - 1) / sizeof(int32_t));
    return std::make_unique<KERNEL::cRGB32PixelBlock>(reinterpret_cast<uint8_t*>(mem.data()), like->outerRect,
                                                      like->innerRect, like->bytesPerSample, like->bytesPerPixel,
                                                      like->sampling, like->mode, like->rowBytes);
}

KERNEL::ops::BlockPtr workingLike(KERNEL::cPixelBlock* like, size_t slot) {
    if (KERNEL::ops::fastEnabled())
        if (KERNEL::ops::BlockPtr b = scratchLike(like, slot)) return b;
    return KERNEL::ops::lockedEmpty(like);
}

}  // namespace steps::fast
