// Working blocks over test-owned memory and a leak-checking fixture, for the operations' tests.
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

// Owns both the samples and the block over them. `mem` holds three int32 samples per stored pixel,
// row by row, `cols` to a row. Moving a Block keeps `mem`'s buffer, so `b` still points at it.
struct Block {
    std::vector<int32_t> mem;
    std::unique_ptr<cRGB32PixelBlock> b;
    int32_t cols = 0, rows = 0;
    // The sample at (row * cols + col) * 3 + c.
    int32_t& at(int32_t col, int32_t row, int c) { return mem[(size_t(row) * cols + col) * 3 + c]; }
    cRGB32PixelBlock* operator->() { return b.get(); }
    cRGB32PixelBlock* get() { return b.get(); }
};

using LeakCheckedTest = testsupport::LeakChecked<>;

// Columns and rows are the outer size divided by the sampling `s`: an outer rect 10 wide at s = 2
// gives 5 columns. Each row is cols * 12 bytes, three 4-byte samples per pixel.
inline Block makeBlock(cRect outer, cRect inner, int32_t s = 1) {
    Block k;
    k.cols = outer.width() / s;
    k.rows = outer.height() / s;
    k.mem.assign(size_t(k.cols) * k.rows * 3, 0);
    k.b = std::make_unique<cRGB32PixelBlock>(reinterpret_cast<uint8_t*>(k.mem.data()), outer, inner, 4, 12, s,
                                             kModeRGB32, uint32_t(k.cols * 12));
    return k;
}
// Builds a new block with the same rects and sampling, so the copy has its own memory, then copies
// the samples into it.
inline Block copyOf(Block& src) {
    Block k = makeBlock(src->outerRect, src->innerRect, src->sampling);
    k.mem = src.mem;
    return k;
}
// Each sample is uniform in lo..hi inclusive; the same seed gives the same samples.
inline void fillRandom(Block& k, uint32_t seed, int32_t lo = 0, int32_t hi = 65535) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(lo, hi);
    for (auto& v : k.mem) v = d(rng);
}

}  // namespace opstest
