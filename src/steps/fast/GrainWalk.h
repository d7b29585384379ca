// The pixel walk of the grain passes: every visited position takes three draws of rand() % 256
// (one per channel, in channel order) in the walk's order, and its output depends on its input
// sample, its draw and its channel only. The draws are independent of the pixels, so the fast path
// takes a band's draws in one run (KERNEL::drawRandBytes, the runtime's sequence without a lock per
// value) and computes the band from there; with a pool, the calling thread draws the bands ahead
// and then computes beside the others. The calling thread makes every draw: the runtime's
// generator may be kept per thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/PixelBlock.h"
#include "steps/Step34Support.h"

namespace steps::fast {

constexpr int32_t kToneEntries = 1024;  // a tone table's entries, indexed by a sample >> 6

// The grain of steps 3 and 4 for channel k, input sample c and draw n (0..255): v = c + n, or with
// step 4's points v = (c + n - black) * factor / 100; then v through channel k's tone table.
struct cGrain {
    const int32_t* tables = nullptr;  // three tables, channel k's at k * kToneEntries
    bool scaled = false;
    int64_t black = 0;
    int64_t factor = 100;

    int32_t operator()(int k, int32_t c, int32_t n) const {
        const int64_t v = int64_t(c) + n;
        return tonedSample(scaled ? mulSat(v - black, factor) / 100 : v, tables + k * kToneEntries);
    }
};

// The walk of steps::walkPixels with grain(k, c, rand() % 256) per sample: the reference draws as
// it goes, the fast path as described above. Same positions, same draws, same output.
void walkGrain(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const cGrain& grain);

}  // namespace steps::fast
