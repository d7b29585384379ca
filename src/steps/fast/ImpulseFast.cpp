/*
 * Applies step 2's impulse rule from src into dst over src's frame, reading plain row pointers
 * when both blocks share one full-resolution grid of 12-byte pixels. Each frame row is split into
 * three spans: edge columns go through `edge`, one position at a time with clamped neighbour
 * reads; interior columns, whose four neighbours are stored pixels, go through interior32 or
 * interior64. Only the first sample is filtered; the other two are copied. Rows are handed to
 * forEachRow, which the caller's key ties to each row's clamped stored row.
 */
#include "steps/fast/ImpulseFast.h"

#include "kernel/PixelBlock.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "steps/fast/Step2Fast.h"

namespace step2 {

namespace {

// Interior pixels [b, e) of one stored row, whose four neighbours are all stored pixels.
template <typename T>
[[gnu::always_inline]] inline void interior(const cImpulse& rule, const int32_t* __restrict in, size_t rowValues,
                                            int32_t* __restrict out, int32_t b, int32_t e) {
    for (int32_t i = b; i < e; ++i) {
        const int32_t* p = in + 3 * size_t(i);
        int32_t* o = out + 3 * size_t(i);
        // rowValues counts int32 words per stored row, so p[-rowValues] is the north neighbour,
        // p[rowValues] the south, and p[-3] and p[3] the west and east pixels.
        o[0] = rule.apply<T>(p[0], p[-ptrdiff_t(rowValues)], p[rowValues], p[-3], p[3]);
        o[1] = p[1];
        o[2] = p[2];
    }
}

NOCTIVA_LINE_CLONES void interior32(const cImpulse& rule, const int32_t* __restrict in, size_t rowValues,
                                       int32_t* __restrict out, int32_t b, int32_t e) {
    interior<int32_t>(rule, in, rowValues, out, b, e);
}

[[gnu::hot]] void interior64(const cImpulse& rule, const int32_t* __restrict in, size_t rowValues,
                             int32_t* __restrict out, int32_t b, int32_t e) {
    interior<int64_t>(rule, in, rowValues, out, b, e);
}

}  // namespace

bool impulseRows(const cImpulse& rule, KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) {
    using namespace KERNEL::ops;
    // src and dst must not share pixels: the interior loops read neighbours through __restrict
    // pointers while writing dst.
    if (!fastEnabled() || !usable(src) || !usable(dst) || src->data == dst->data) return false;
    if (src->sampling != 1 || dst->sampling != 1 || !(src->outerRect == dst->outerRect)) return false;
    if (src->bytesPerPixel != 12 || dst->bytesPerPixel != 12 || src->rowBytes % 4 != 0) return false;
    if (src->storedColumns() != dst->storedColumns() || src->storedRows() != dst->storedRows()) return false;
    const KERNEL::cRect f = src->innerRect;
    const int32_t W = src->storedColumns(), H = src->storedRows();
    const int32_t ox = src->outerRect.x0, oy = src->outerRect.y0;
    const size_t rowValues = src->rowBytes / 4;
    // Columns whose neighbours are stored: the rest goes through the clamped reads.
    const int32_t xa = std::clamp(ox + 1, int32_t(f.x0), std::max(int32_t(f.x0), int32_t(f.x1)));
    const int32_t xb = std::clamp(ox + W - 1, xa, std::max(xa, int32_t(f.x1)));
    auto pixelAt = [](KERNEL::cPixelBlock* b, int32_t x, int32_t y) {
        return reinterpret_cast<int32_t*>(neighbourAt(b, x, y, 0, 0));
    };
    // Exactly the cursor walk's reads and writes for one position, clamped where the block ends.
    auto edge = [&](int32_t x, int32_t y) {
        auto L = [&](int32_t dx, int32_t dy) { return int64_t(*reinterpret_cast<const int32_t*>(neighbourAt(src, x, y, dx, dy))); };
        const int32_t* p = pixelAt(src, x, y);
        const int32_t v = rule(p[0], L(0, -1), L(0, 1), L(-1, 0), L(1, 0));
        const int32_t a = p[1], b = p[2];
        int32_t* o = pixelAt(dst, x, y);
        o[0] = v;
        o[1] = a;
        o[2] = b;
    };
    const cAxis ay = yAxis(src);
    const int64_t lim = int64_t(1) << 28;
    // 32-bit math only when the offset and every stored sample pass the 2^28 bound, so no sum or
    // difference in apply leaves 32 bits.
    const bool narrow = rule.off > -lim && rule.off < lim && src->rowBytes == size_t(W) * 12 &&
                        everyItem(H, 3 * int64_t(W), [&](int32_t r) {
                            return allBelow(reinterpret_cast<const int32_t*>(src->data + size_t(r) * src->rowBytes),
                                            size_t(W) * 3, 1 << 28);
                        });
    auto row = [&](int32_t y) {
        const int32_t sy = y - oy;
        // The first and last stored rows, and rows outside them, have a clamped north or south
        // neighbour, so the whole row goes through edge.
        if (sy < 1 || sy > H - 2 || xb <= xa) {
            for (int32_t x = f.x0; x < f.x1; ++x) edge(x, y);
            return;
        }
        for (int32_t x = f.x0; x < xa; ++x) edge(x, y);
        const int32_t* in = reinterpret_cast<const int32_t*>(src->data + size_t(sy) * src->rowBytes);
        int32_t* out = reinterpret_cast<int32_t*>(dst->data + size_t(sy) * dst->rowBytes);
        (narrow ? interior32 : interior64)(rule, in, rowValues, out, xa - ox, xb - ox);
        for (int32_t x = xb; x < f.x1; ++x) edge(x, y);
    };
    forEachRow(f.y0, f.y1, 1, 3 * int64_t(stepCount(f.x0, f.x1, 1)), [&](int32_t y) { return ay.clamp(ay.rel(y, 1)); },
               row);
    return true;
}

}  // namespace step2
