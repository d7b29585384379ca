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

// The speck pass with rows whose neighbours all lie in the stored rectangle read over plain
// pointers; rows at the stored edges keep the cursor walk, whose edge repeats they need. Such rows
// are the only ones a clamped frame row lands on, so every stored pixel is written as before.
void speckFast(const KERNEL::cPixelBlock* snap, KERNEL::cPixelBlock* dst) {
    const KERNEL::cRect r = snap->innerRect, o = snap->outerRect;
    const bool columnsInside = r.x0 - 1 >= o.x0 && r.x1 + 1 <= o.x1;
    const size_t bpp = snap->bytesPerPixel, dbpp = dst->bytesPerPixel;
    auto stored = [&](int32_t y) { return std::clamp(y, int32_t(o.y0), int32_t(o.y1) - 1); };
    KERNEL::ops::forEachRow(r.y0, r.y1, 1, int64_t(r.x1 - r.x0), stored, [&](int32_t y) {
        if (!columnsInside || y - 1 < o.y0 || y + 1 >= o.y1) {
            step1::speckRow(snap, dst, y);
            return;
        }
        auto at = [&](const KERNEL::cPixelBlock* b, int32_t row) {
            return b->data + size_t(row - o.y0) * b->rowBytes + size_t(r.x0 - o.x0) * b->bytesPerPixel;
        };
        const uint8_t* up = at(snap, y - 1);
        const uint8_t* mid = at(snap, y);
        const uint8_t* down = at(snap, y + 1);
        uint8_t* d = const_cast<uint8_t*>(at(dst, y));
        auto L = [](const uint8_t* p) { return *reinterpret_cast<const int32_t*>(p); };
        for (int32_t x = r.x0; x < r.x1; ++x, up += bpp, mid += bpp, down += bpp, d += dbpp) {
            int32_t& out = *reinterpret_cast<int32_t*>(d);
            out = step1::speck(L(up), L(down), L(mid - bpp), L(mid + bpp), L(mid), out);
        }
    });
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
    if (rule != nullptr) step1::smoothGrid(src, snap.get(), dst, *rule, speckFast);
    return true;
}

}  // namespace steps::fast
