// Arithmetic and the pixel walk shared by the per-pixel steps (3 and 4) and step 1's merge.
//
// Samples are 32-bit, but the settings text can hold any 32-bit parameter and an unclamped stage
// can hand on any 32-bit sample, so products are formed in 64 bits. Where even 64 bits may not
// hold a product its result is always clamped to 0..65535 afterwards, so saturating the product
// changes nothing: beyond 2^63 only its sign decides the clamp.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernel/PixelBlock.h"
#include "kernel/ops/FastPath.h"

namespace steps {

inline int32_t clampSample(int64_t v) { return v < 0 ? 0 : (v > 65535 ? 65535 : int32_t(v)); }

inline int32_t saturate32(int64_t v) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    return v < lo ? int32_t(lo) : (v > hi ? int32_t(hi) : int32_t(v));
}

inline int64_t mulSat(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Truncation toward zero of a table entry; an amount from an extreme setting saturates instead of
// leaving the int range (which a plain conversion does not define).
inline int32_t truncToInt32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

// A sample after its grain (and points) through its tone table: only samples strictly inside the
// range are toned, so pure black and white stay put; v >> 6 <= 1023 there.
inline int32_t tonedSample(int64_t v, const int32_t* table) {
    return clampSample(v >= 1 && v <= 65534 ? v + table[v >> 6] : v);
}

// Whether a walk has anything to walk: both blocks with pixels and a positive sampling.
inline bool walkable(const KERNEL::cPixelBlock* src, const KERNEL::cPixelBlock* dst) {
    return src != nullptr && dst != nullptr && src->data != nullptr && dst->data != nullptr && src->sampling > 0;
}

// Pixels a row of [x0, x1) visits when it steps by `s`.
inline int32_t walkCount(int32_t x0, int32_t x1, int32_t s) {
    return x1 > x0 ? int32_t((int64_t(x1) - x0 + s - 1) / s) : 0;
}

// n pixels over plain pointers, `ss` and `ds` bytes apart. A function of its own, marked hot: once
// inlined into a step's dispatch, the compiler took the loop for cold code and divided by idiv.
template <class OnPixel>
[[gnu::hot, gnu::noinline]] void plainRow(const uint8_t* const (&src)[3], size_t ss, uint8_t* const (&dst)[3],
                                          size_t ds, int32_t n, const OnPixel& onPixel) {
    const uint8_t* s0 = src[0];
    const uint8_t* s1 = src[1];
    const uint8_t* s2 = src[2];
    uint8_t* d0 = dst[0];
    uint8_t* d1 = dst[1];
    uint8_t* d2 = dst[2];
    for (int32_t i = 0; i < n; ++i, s0 += ss, s1 += ss, s2 += ss, d0 += ds, d1 += ds, d2 += ds) {
        const int32_t in[3] = {*reinterpret_cast<const int32_t*>(s0), *reinterpret_cast<const int32_t*>(s1),
                               *reinterpret_cast<const int32_t*>(s2)};
        int32_t out[3];
        onPixel(in, out);
        *reinterpret_cast<int32_t*>(d0) = out[0];
        *reinterpret_cast<int32_t*>(d1) = out[1];
        *reinterpret_cast<int32_t*>(d2) = out[2];
    }
}

// Whether a cursor's three samples are int32 side by side and its pixels follow one another.
inline bool packedPixels(const KERNEL::cPixel& p) {
    return p.pixelStep == 3 * sizeof(int32_t) && p.channel[1] == p.channel[0] + sizeof(int32_t) &&
           p.channel[2] == p.channel[0] + 2 * sizeof(int32_t);
}

// A pass's kernel for whole rows of packed pixels: packedRow(src, dst, n) computes the row (src
// may be dst) and returns true, or returns false and leaves the row to the pass's pixel rule.
struct cNoPackedRow {
    bool operator()(const int32_t*, int32_t*, int32_t) const { return false; }
};

// One row of the walk: n pixels from a cursor on src at (x0, y) and one on dst at (dx0, y), each
// moved one stored pixel right per column. onPixel(in, out) maps three samples to three. When
// neither cursor reaches a clamped column (and `plain` allows it), the row runs over plain
// pointers: the same pixels in the same order, without the cursor's bookkeeping per pixel.
template <class OnPixel, class PackedRow = cNoPackedRow>
void walkRow(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, int32_t x0, int32_t dx0, int32_t y, int32_t n,
             bool plain, const OnPixel& onPixel, const PackedRow& packedRow = {}) {
    KERNEL::cPixel sc, dc;
    src->getPixel(sc, x0, y);
    dst->getPixel(dc, dx0, y);
    if (sc.channel[0] == nullptr || dc.channel[0] == nullptr) return;
    if (plain && n > 0 && sc.clampLeft == 0 && dc.clampLeft == 0 && sc.columnsLeft >= uint32_t(n) &&
        dc.columnsLeft >= uint32_t(n)) {
        if (packedPixels(sc) && packedPixels(dc) &&
            packedRow(reinterpret_cast<const int32_t*>(sc.channel[0]), reinterpret_cast<int32_t*>(dc.channel[0]), n))
            return;
        const uint8_t* const in[3] = {sc.channel[0], sc.channel[1], sc.channel[2]};
        uint8_t* const out[3] = {dc.channel[0], dc.channel[1], dc.channel[2]};
        plainRow(in, sc.pixelStep, out, dc.pixelStep, n, onPixel);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t in[3] = {sc.s32(0), sc.s32(1), sc.s32(2)};
        int32_t out[3];
        onPixel(in, out);
        dc.s32(0) = out[0];
        dc.s32(1) = out[1];
        dc.s32(2) = out[2];
        sc.right();
        dc.right();
    }
}

// The per-pixel walk of the colour steps: rows of src's inner rectangle in steps of its sampling, a
// cursor on src at the row's first pixel and one on dst at dst's inner x0, both moved one stored
// pixel right per column. onRow(y) runs before each row; onPixel(in, out) maps three samples to
// three. Samples of dst outside the walk keep what they held. Rows run in order on this thread:
// the walk for passes whose draws must keep their order.
template <class OnRow, class OnPixel>
void walkPixels(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, OnRow&& onRow, OnPixel&& onPixel) {
    if (!walkable(src, dst)) return;
    const int32_t s = src->sampling;
    const KERNEL::cRect r = src->innerRect;
    const int32_t n = walkCount(r.x0, r.x1, s);
    const bool plain = KERNEL::ops::fastEnabled();
    for (int64_t y = r.y0; y < r.y1; y += s) {
        onRow(int32_t(y));
        walkRow(src, dst, r.x0, dst->innerRect.x0, int32_t(y), n, plain, onPixel);
    }
}

template <class OnPixel>
void walkPixels(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, OnPixel&& onPixel) {
    walkPixels(src, dst, [](int32_t) {}, onPixel);
}

}  // namespace steps
