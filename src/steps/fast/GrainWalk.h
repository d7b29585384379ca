// The pixel walk of the grain passes: every visited position takes three draws of rand() % 256
// (one per channel, in channel order) in the walk's order, and its output depends on its input
// sample, its draw and its channel only. The draws are independent of the pixels, so the fast path
// takes a band's draws in one tight loop into scratch and computes the band from there; with a
// pool, the calling thread draws the next bands while the others compute the drawn ones. The
// calling thread makes every draw: the runtime's generator may be kept per thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/RandomBatch.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/Step34Support.h"

namespace steps::fast {

// This thread's draw scratch, at least `bytes` long; kept from tile to tile.
uint8_t* grainScratch(size_t bytes);

// Blocks for a parallel compute until `drawn` passes `band`.
void awaitDrawn(const std::atomic<int32_t>& drawn, int32_t band);

// Pixels per band: the draws of one stay in the first-level cache, and a band's compute is short
// next to drawing the following one.
constexpr int32_t kGrainBandPixels = 2048;
// With a pool, fewer and longer bands: each wakes a waiting thread, on the drawing thread's time.
constexpr int32_t kSharedBandPixels = 8192;

// One row of the walk with its cursors taken as the reference walk takes them.
struct cGrainRow {
    KERNEL::cPixel src, dst;
    bool plain;
};

// grain(k, c, n): channel k's output for input sample c and draw n (0..255).
template <class Grain>
void grainRow(const cGrainRow& row, int32_t n, const uint8_t* draws, const Grain& grain) {
    if (row.plain) {
        const uint8_t* s = row.src.channel[0];
        uint8_t* d = row.dst.channel[0];
        const ptrdiff_t o1 = row.src.channel[1] - s, o2 = row.src.channel[2] - s;
        const ptrdiff_t p1 = row.dst.channel[1] - d, p2 = row.dst.channel[2] - d;
        const size_t ss = row.src.pixelStep, ds = row.dst.pixelStep;
        for (int32_t i = 0; i < n; ++i, s += ss, d += ds, draws += 3) {
            const int32_t c0 = *reinterpret_cast<const int32_t*>(s);
            const int32_t c1 = *reinterpret_cast<const int32_t*>(s + o1);
            const int32_t c2 = *reinterpret_cast<const int32_t*>(s + o2);
            *reinterpret_cast<int32_t*>(d) = grain(0, c0, draws[0]);
            *reinterpret_cast<int32_t*>(d + p1) = grain(1, c1, draws[1]);
            *reinterpret_cast<int32_t*>(d + p2) = grain(2, c2, draws[2]);
        }
        return;
    }
    // Clamped columns revisit a stored pixel: in place, a revisit reads what the last visit wrote.
    KERNEL::cPixel sc = row.src, dc = row.dst;
    for (int32_t i = 0; i < n; ++i, draws += 3) {
        const int32_t in[3] = {sc.s32(0), sc.s32(1), sc.s32(2)};
        dc.s32(0) = grain(0, in[0], draws[0]);
        dc.s32(1) = grain(1, in[1], draws[1]);
        dc.s32(2) = grain(2, in[2], draws[2]);
        sc.right();
        dc.right();
    }
}

// The walk of steps::walkPixels with grain(k, c, rand() % 256) per sample: the reference draws as
// it goes, the fast path as described above. Same positions, same draws, same output.
template <class Grain>
void walkGrain(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const Grain& grain) {
    if (!KERNEL::ops::fastEnabled()) {
        walkPixels(src, dst, [&grain](const int32_t* c, int32_t* out) {
            for (int k = 0; k < 3; ++k) out[k] = grain(k, c[k], std::rand() % 256);
        });
        return;
    }
    if (!walkable(src, dst)) return;
    const int32_t s = src->sampling;
    const KERNEL::cRect r = src->innerRect;
    const int32_t n = walkCount(r.x0, r.x1, s);
    if (n == 0) return;
    // Rows whose cursors the block refuses take no draws, as in the reference.
    std::vector<cGrainRow> rows;
    std::vector<int32_t> stored;  // the destination row each walked row writes
    const KERNEL::ops::cAxis ay = KERNEL::ops::yAxis(dst);
    for (int64_t y = r.y0; y < r.y1; y += s) {
        cGrainRow row{};
        src->getPixel(row.src, r.x0, int32_t(y));
        dst->getPixel(row.dst, dst->innerRect.x0, int32_t(y));
        if (row.src.channel[0] == nullptr || row.dst.channel[0] == nullptr) continue;
        row.plain = row.src.clampLeft == 0 && row.dst.clampLeft == 0 && row.src.columnsLeft >= uint32_t(n) &&
                    row.dst.columnsLeft >= uint32_t(n);
        rows.push_back(row);
        stored.push_back(ay.clamp(ay.rel(int32_t(y), s)));
    }
    const int32_t count = int32_t(rows.size());
    if (count == 0) return;
    const size_t rowDraws = 3 * size_t(n);
    KERNEL::cWorkerPool* pool = KERNEL::ops::fastPaths().pool;
    const bool oneGrid = src->outerRect == dst->outerRect && dst->sampling == s;
    const int64_t work = int64_t(count) * int64_t(n) * 3;
    const bool shared = pool != nullptr && pool->Threads() > 1 && oneGrid && work >= KERNEL::ops::kMinParallelWork;
    const int32_t bandPixels = shared ? kSharedBandPixels : kGrainBandPixels;
    const int32_t bandRows = n >= bandPixels ? 1 : bandPixels / n;

    // Bands of whole rows; rows that write one stored row (the clamped ends) share a band, so a
    // revisit stays after the visit it follows.
    std::vector<int32_t> bandStart{0};
    for (int32_t i = 0; i < count;) {
        int32_t e = i + bandRows < count ? i + bandRows : count;
        while (e < count && stored[size_t(e)] == stored[size_t(e) - 1]) ++e;
        bandStart.push_back(e);
        i = e;
    }
    const int32_t bands = int32_t(bandStart.size()) - 1;
    auto computeBand = [&](int32_t b, const uint8_t* draws) {
        for (int32_t i = bandStart[size_t(b)]; i < bandStart[size_t(b) + 1]; ++i, draws += rowDraws)
            grainRow(rows[size_t(i)], n, draws, grain);
    };

    if (!shared || bands < 2) {
        int32_t widest = 0;
        for (int32_t b = 0; b < bands; ++b) widest = std::max(widest, bandStart[size_t(b) + 1] - bandStart[size_t(b)]);
        uint8_t* scratch = grainScratch(size_t(widest) * rowDraws);
        for (int32_t b = 0; b < bands; ++b) {
            KERNEL::drawRandBytes(scratch, size_t(bandStart[size_t(b) + 1] - bandStart[size_t(b)]) * rowDraws);
            computeBand(b, scratch);
        }
        return;
    }
    // Every draw of the block at once: the calling thread runs ahead while the others compute.
    uint8_t* all = grainScratch(size_t(count) * rowDraws);
    std::atomic<int32_t> drawn{0};
    pool->parallelSection([&](KERNEL::cWorkerPool::cSection& section) {
        if (section.part == 0)
            for (int32_t b = 0; b < bands; ++b) {
                const size_t first = size_t(bandStart[size_t(b)]);
                KERNEL::drawRandBytes(all + first * rowDraws, size_t(bandStart[size_t(b) + 1] - bandStart[size_t(b)]) * rowDraws);
                drawn.store(b + 1, std::memory_order_release);
                drawn.notify_all();
            }
        section.phase(
            bands, 1,
            [&](int, int32_t b, int32_t e) {
                for (; b < e; ++b) {
                    awaitDrawn(drawn, b);
                    computeBand(b, all + size_t(bandStart[size_t(b)]) * rowDraws);
                }
            },
            false);
    });
}

}  // namespace steps::fast
