// Working blocks over test-owned memory, a leak-checking fixture, and a plain cursor-walk blurLarge
// to compare against.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/ops/Frame.h"
#include "support/LeakChecked.h"

namespace opstest {

using namespace KERNEL;

// Owns the samples that b points into: mem holds three int32 values per stored pixel, row by row.
// Members are destroyed in reverse order, so b goes before mem.
struct Block {
    std::vector<int32_t> mem;
    std::unique_ptr<cRGB32PixelBlock> b;
    int32_t cols = 0, rows = 0;
    // Index of channel c of a stored pixel. For example, with cols 10, col 2, row 1 and c 1 the
    // index is (1*10+2)*3+1 = 37.
    int32_t& at(int32_t col, int32_t row, int c) { return mem[(size_t(row) * cols + col) * 3 + c]; }
    cRGB32PixelBlock* operator->() { return b.get(); }
    cRGB32PixelBlock* get() { return b.get(); }
};

using LeakCheckedTest = testsupport::LeakChecked<>;

// Sizes are counted in stored pixels. For example, an outer rect 64 wide at s 2 gives 32 columns.
// The row stride cols*12 bytes matches mem's three int32 values per pixel.
inline Block makeBlock(cRect outer, cRect inner, int32_t s = 1) {
    Block k;
    k.cols = outer.width() / s;
    k.rows = outer.height() / s;
    k.mem.assign(size_t(k.cols) * k.rows * 3, 0);
    k.b = std::make_unique<cRGB32PixelBlock>(reinterpret_cast<uint8_t*>(k.mem.data()), outer, inner, 4, 12, s,
                                             kModeRGB32, uint32_t(k.cols * 12));
    return k;
}
// Makes a block with src's rects and sampling, then copies src's samples into the new Block's own
// vector.
inline Block copyOf(Block& src) {
    Block k = makeBlock(src->outerRect, src->innerRect, src->sampling);
    k.mem = src.mem;
    return k;
}
// The same seed gives the same values. Every stored pixel is filled, including those outside the
// inner rect.
inline void fillRandom(Block& k, uint32_t seed, int32_t lo = 0, int32_t hi = 65535) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(lo, hi);
    for (auto& v : k.mem) v = d(rng);
}

// blurLarge exactly as described: cursors that move one stored pixel per step, every pass over
// every position, no shortcuts.
inline void referenceBlurLarge(cPixelBlock* self, float sigma, cPixelBlock* dst, cMargin margin) {
    const int32_t s = self->sampling;
    // For example, sigma 7.6 and s 2 give R 7, r 3, rr 6, n 7 and f 1/7, and P is 3 because 0.6 >=
    // 0.5.
    const int32_t R = int32_t(sigma), r = R / s, rr = r * s, n = 2 * r + 1;
    const float f = 1.0f / float(n);
    const int32_t P = (sigma - float(R) >= 0.5f) ? 3 : 2;
    std::unique_ptr<cPixelBlock> A(self->clone()), B(dst->clone());
    A->lock();
    B->lock();
    cPixelBlock* rd = A.get();
    cPixelBlock* wr = B.get();
    // One box pass along rows (p is x, q is y) or along columns, widened by e at both ends of p.
    // The running sum over the window [p-rr, p+rr] drops trail and gains lead at each step.
    auto pass = [&](bool rows, int32_t e) {
        const cRect fr = rd->innerRect;
        const int32_t q0 = rows ? fr.y0 : fr.x0, q1 = rows ? fr.y1 : fr.x1;
        const int32_t p0 = rows ? fr.x0 : fr.y0, p1 = rows ? fr.x1 : fr.y1;
        for (int32_t q = q0; q < q1; q += s) {
            auto at = [&](cPixelBlock* b, cPixel& c, int32_t p) { rows ? b->getPixel(c, p, q) : b->getPixel(c, q, p); };
            auto move = [&](cPixel& c) { rows ? c.right() : c.down(); };
            cPixel init, trail, lead, w;
            at(rd, init, p0 - e - rr);
            int32_t S[3] = {0, 0, 0};
            for (int32_t k = 0; k < n; ++k) {
                for (int c = 0; c < 3; ++c) S[c] += init.s32(c);
                move(init);
            }
            at(rd, trail, p0 - e - rr);
            at(rd, lead, p0 - e + rr);
            at(wr, w, p0 - e);
            for (int32_t p = p0 - e; p < p1 + e; p += s) {
                // The sum is scaled by f and truncated. For example, a sum of 100 with n 7 gives
                // 14.
                for (int c = 0; c < 3; ++c) w.s32(c) = int32_t(float(S[c]) * f);
                for (int c = 0; c < 3; ++c) S[c] -= trail.s32(c);
                move(trail);
                move(lead);
                move(w);
                for (int c = 0; c < 3; ++c) S[c] += lead.s32(c);
            }
        }
    };
    {
        // The column passes read up to P*rr <= 3*rr beyond the margin, so the row passes must also
        // cover those rows.
        ops::cMarginScope a({self, dst}, margin.dx, margin.dy + 3 * rr);
        ops::cMarginScope b({A.get(), B.get()}, margin.dx, margin.dy + 3 * rr);
        for (int32_t k = 1; k <= P; ++k) {
            // Pass k writes e = (P-k)*rr beyond the core. The next pass reads rr further than it
            // writes, so it needs exactly that much, and the last pass writes only the core.
            pass(true, (P - k) * rr);
            // The next pass reads what this pass wrote.
            std::swap(rd, wr);
        }
    }
    ops::cMarginScope a({self, dst}, margin.dx, margin.dy);
    ops::cMarginScope b({A.get(), B.get()}, margin.dx, margin.dy);
    for (int32_t k = 1; k <= P; ++k) {
        pass(false, (P - k) * rr);
        std::swap(rd, wr);
    }
    const cRect area = dst->innerRect;
    // After 2P swaps rd is A again, holding the final result.
    cPixelBlock::copyRegion(rd, dst, area.x0, area.y0, area.x0, area.y0, area);
}

}  // namespace opstest
