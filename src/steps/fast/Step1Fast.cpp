#include "steps/fast/Step1Fast.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernel/PixelBlock.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/HistogramFast.h"
#include "kernel/ops/Frame.h"
#include "steps/fast/Scratch.h"

namespace steps::fast {
namespace {

bool workingBlock(const KERNEL::cPixelBlock* b) {
    return KERNEL::ops::usable(b) && b->sampling == 1 && b->bytesPerSample == 4 && b->bytesPerPixel >= 12;
}

bool disjoint(const KERNEL::cPixelBlock* a, const KERNEL::cPixelBlock* b) {
    const uint8_t* a1 = a->data + size_t(a->storedRows()) * a->rowBytes;
    const uint8_t* b1 = b->data + size_t(b->storedRows()) * b->rowBytes;
    return a1 <= b->data || b1 <= a->data;
}

}  // namespace

bool step1Fast(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const step1::ChromaMedian& cm,
               const step1::EdgeRule* rule) {
    namespace ops = KERNEL::ops;
    if (!ops::fastEnabled() || !workingBlock(src) || !workingBlock(dst) || !disjoint(src, dst)) return false;
    if (!(src->outerRect == dst->outerRect) || !(src->innerRect == dst->innerRect)) return false;
    ops::BlockPtr snap;
    if (rule != nullptr && (snap = scratchLike(src, 0)) == nullptr) return false;

    // The median writes only its channel over the frame, which is also the merge's frame: dst then
    // holds there what the general path's second copy holds.
    const bool median = cm.filter && cm.radius >= 1;
    if (median && !ops::medianPairFast(src, dst, std::min(cm.radius, ops::kMaxRadius), 1, 2, 8, int64_t(255) * 256)) {
        src->medianFilter(cm.radius, 255, 1, 8, dst);
        src->medianFilter(cm.radius, 255, 2, 8, dst);
    }
    ops::forEachPixel<2>({dst, src}, [&](int32_t** p) {
        p[0][0] = p[1][0];
        p[0][1] = median ? step1::limitedChroma(p[1][1], p[0][1], cm) : p[1][1];
        p[0][2] = median ? step1::limitedChroma(p[1][2], p[0][2], cm) : p[1][2];
    });
    if (rule != nullptr) step1::smoothGrid(src, snap.get(), dst, *rule);
    return true;
}

}  // namespace steps::fast
