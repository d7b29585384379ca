// One tile on the fused path: the plan worked back from the core, and the three phases (rows:
// host samples to Lab and both row passes; columns: both column passes; mix: the mode's pixel pass
// to the host's depth), run as one band per thread or as phases the pool shares.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/StageTimer.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/fast/FusedColumns.h"
#include "steps/fast/FusedMix.h"

namespace fused {
// Internal linkage: the path is one translation unit (DefaultChainTile.cpp), and the compiler
// inlines across its phases as it would within one file.
namespace {

using KERNEL::cPixelBlock;
using KERNEL::ops::positionsOn;

struct cGeometry {
    int32_t W, H;       // stored size of the padded tile
    int32_t cx0, cx1, cy0, cy1;  // core, relative to the tile
    int32_t labX0, labX1, labY0, labY1;  // stored indices the Lab conversion covers (inclusive ranges as [0, 1))
};

// Rows of the tile one thread takes from the host's samples to the mix: core rows [c0, c1), the
// column passes' rows and the row passes' rows [r0, r1) worked back from them, in rows of its own
// (row y at rows + (y - r0) * rowStride). The whole tile is one band.
struct cBand {
    uint16_t* rows = nullptr;
    int32_t r0 = 0, r1 = 0, v1i0 = 0, v1i1 = 0, c0 = 0, c1 = 0;
    bool v1Special = false, v2Special = false;
};

// Rows of `rows` a tile of height H may use: the tile's own and the rows that bands recompute.
constexpr int32_t rowsCapacity(int32_t H) { return H + H / 4 + 8; }

// Both box passes of one axis, worked back from the core: the second pass (h2 along rows, v2 along
// columns) runs over the blur's frame, the first over the frame widened by the radius. A pass's
// `i0, i1` are the stored indices it must deliver; `r0, r1` the stored rows the row phase reads.
template <class S, int CH, class Mix>
struct cTileRun {
    using K = cKernels<S, CH, Mix>;

    const cPixelBlock& source;
    cPixelBlock& destination;
    uint16_t* rows;
    std::vector<std::vector<int32_t>>& lines;

    cGeometry g{};
    int32_t fx0 = 0, fx1 = 0, fy0 = 0, fy1 = 0;  // the blur's frame
    // The frame's positions along each axis by the cursor rule: the mix runs once per position, so a
    // stored edge pixel a clamped position repeats is mixed that often.
    KERNEL::ops::cRun colRun, rowRun;
    cPass h1, h2, v1, v2;
    int32_t h1i0 = 0, h1i1 = 0, h2i0 = 0, h2i1 = 0, v1i0 = 0, v1i1 = 0, v2i0 = 0, v2i1 = 0, r0 = 0, r1 = 0;
    bool h1Special = false, h2Special = false;
    int32_t ch = 0;
    // `rows` holds the core's columns, row by row over the whole tile height, each row planar.
    size_t rowPlane = 0, rowStride = 0;
    uint16_t* inputL = nullptr;  // core rows by core columns: L, or planar Lab for the held mixes
    size_t inputStride = 0;
    // Line 1 of the row phase: positions [p0, p1), its stored part [s0, s1); line 2: positions
    // [q0, q1), pass 1 writes stored index s at s - q0.
    int32_t p0 = 0, p1 = 0, s0 = 0, s1 = 0, q0 = 0, q1 = 0;
    size_t ext1 = 0, ext2 = 0;

    // Set: the mix writes the core here in the working scale (core rows by core columns, three
    // samples each) instead of the host's depth into `destination`.
    int32_t* core = nullptr;

    cTileRun(const cPixelBlock& source, cPixelBlock& destination, uint16_t* rows,
             std::vector<std::vector<int32_t>>& lines, int32_t* core)
        : source(source), destination(destination), rows(rows), lines(lines), core(core) {}

    // False when the tile leaves nothing to compute.
    bool plan();
    // Core rows [c0, c1) with their rows placed at `at`.
    cBand band(int32_t c0, int32_t c1, uint16_t* at) const;
    cColumns columns(const cBand& band) const {
        return {band.rows, band.r0, rowStride, g.H, band.v1i0, band.v1i1, band.c0, band.c1, &v1, &v2,
                band.v1Special, band.v2Special};
    }
    void rowsPhase(const cBand& band, int part, int32_t b, int32_t e);
    void columnsPhase(const cColumns& cv, int32_t chunkValues, int part, int32_t b, int32_t e);
    void mixPhase(const cBand& band, int32_t b, int32_t e);
    template <class D, class Kernel>
    void mixRow(const cBand& band, int32_t y, D* out, int32_t outCh, Kernel mix);
    bool fitsSixteenBits() const;
    bool runPhases(KERNEL::cWorkerPool& pool);
    bool runBands(KERNEL::cWorkerPool& pool, int32_t count);
    // False, having written nothing, when a working block's sample it would read does not fit 16 bits.
    bool run(KERNEL::cWorkerPool& pool);
};

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::plan() {
    constexpr int32_t kR = Mix::kR;
    const KERNEL::cRect P = source.outerRect, C = source.innerRect;
    g.W = P.x1 - P.x0;
    g.H = P.y1 - P.y0;
    g.cx0 = C.x0 - P.x0;
    g.cx1 = C.x1 - P.x0;
    g.cy0 = C.y0 - P.y0;
    g.cy1 = C.y1 - P.y0;
    // The Lab stage walks the core widened by its border; clamped positions repeat the edge.
    g.labX0 = clampIndex(int64_t(g.cx0) - Mix::kLabBorder, g.W);
    g.labX1 = clampIndex(int64_t(g.cx1) + Mix::kLabBorder - 1, g.W) + 1;
    g.labY0 = clampIndex(int64_t(g.cy0) - Mix::kLabBorder, g.H);
    g.labY1 = clampIndex(int64_t(g.cy1) + Mix::kLabBorder - 1, g.H) + 1;

    // The blur's frame is the core widened by step 2's border; the row passes run kR further out
    // first, the column passes likewise.
    fx0 = g.cx0 - Mix::kBorder;
    fx1 = g.cx1 + Mix::kBorder;
    fy0 = g.cy0 - Mix::kBorder;
    fy1 = g.cy1 + Mix::kBorder;
    colRun = KERNEL::ops::splitRun(fx0, fx1 - fx0, g.W);
    rowRun = KERNEL::ops::splitRun(fy0, fy1 - fy0, g.H);
    h2 = cPass(fx0, fx1, g.W, kR);
    h1 = cPass(fx0 - kR, fx1 + kR, g.W, kR);
    v2 = cPass(fy0, fy1, g.H, kR);
    v1 = cPass(fy0 - kR, fy1 + kR, g.H, kR);
    // Work back from the core to what each pass must deliver.
    h2i0 = h2.from(g.cx0), h2i1 = h2.to(g.cx1);
    h1i0 = h1.from(h2.readFrom(h2i0, h2i1)), h1i1 = h1.to(h2.readTo(h2i0, h2i1));
    v2i0 = v2.from(g.cy0), v2i1 = v2.to(g.cy1);
    v1i0 = v1.from(v2.readFrom(v2i0, v2i1)), v1i1 = v1.to(v2.readTo(v2i0, v2i1));
    r0 = v1.readFrom(v1i0, v1i1), r1 = v1.readTo(v1i0, v1i1);
    if (h2i0 >= h2i1 || v2i0 >= v2i1 || h1i0 >= h1i1 || v1i0 >= v1i1 || r0 >= r1) return false;

    ch = int32_t(source.bytesPerPixel / sizeof(S));
    rowPlane = size_t(h2i1 - h2i0);
    rowStride = lineRounded(3 * rowPlane);
    inputL = rows + rowStride * size_t(rowsCapacity(g.H));
    inputStride = lineRounded(Mix::kHeld ? 3 * rowPlane : rowPlane);
    h1Special = h1.special(h1i0, h1i1), h2Special = h2.special(h2i0, h2i1);

    p0 = h1i0 - kR, p1 = h1i1 + kR;
    s0 = std::max(p0, 0), s1 = std::min(p1, g.W);
    q0 = h2i0 - kR, q1 = h2i1 + kR;
    ext1 = size_t(p1 - p0), ext2 = size_t(std::max(q1, h1i1) - q0);
    return true;
}

template <class S, int CH, class Mix>
cBand cTileRun<S, CH, Mix>::band(int32_t c0, int32_t c1, uint16_t* at) const {
    cBand b;
    b.rows = at;
    b.c0 = c0, b.c1 = c1;
    b.v1i0 = v1.from(v2.readFrom(c0, c1)), b.v1i1 = v1.to(v2.readTo(c0, c1));
    b.r0 = v1.readFrom(b.v1i0, b.v1i1), b.r1 = v1.readTo(b.v1i0, b.v1i1);
    b.v1Special = v1.special(b.v1i0, b.v1i1), b.v2Special = v2.special(c0, c1);
    return b;
}

// Rows: host samples -> Lab (RGB outside the Lab stage's area, as the chain holds it there), then
// both row passes. Each line is laid out by position, clamped positions hold copies of the edge
// pixel, so the passes run over plain arrays.
template <class S, int CH, class Mix>
void cTileRun<S, CH, Mix>::rowsPhase(const cBand& band, int part, int32_t b, int32_t e) {
    constexpr int32_t kR = Mix::kR;
    std::vector<int32_t>& buf = lines[size_t(part)];
    grow(buf, 3 * (ext1 + ext2));
    int32_t* e1 = buf.data();
    int32_t* e2 = e1 + 3 * ext1;
    auto replicate = [](int32_t* line, size_t plane, int32_t first, int32_t last, int32_t from) {
        for (int c = 0; c < 3; ++c, line += plane)
            for (int32_t j = first; j < last; ++j) line[j] = line[from];
    };
    // The box pass over every channel, and the position the clamped write gives to the pass's
    // last position (`special`), at `at` of the output.
    auto pass = [](const int32_t* in, size_t inPlane, int32_t count, auto* out, size_t outPlane) {
        for (int c = 0; c < 3; ++c) boxLine<Mix>(in + size_t(c) * inPlane, count, out + size_t(c) * outPlane);
    };
    auto lastPosition = [&](const int32_t* in, size_t inPlane, int32_t inFirst, const cPass& h, auto* out,
                            size_t outPlane, size_t at) {
        for (int c = 0; c < 3; ++c) {
            int32_t sum = 0;
            for (int32_t k = -kR; k <= kR; ++k)
                sum += in[size_t(c) * inPlane + size_t(clampIndex(int64_t(h.b) - 1 + k, g.W) - inFirst)];
            out[size_t(c) * outPlane + at] = std::remove_reference_t<decltype(*out)>(Mix::mean(sum));
        }
    };
    for (int32_t y = band.r0 + b; y < band.r0 + e; ++y) {
        const S* in = reinterpret_cast<const S*>(source.data + size_t(y) * source.rowBytes);
        // The host's rows may lie far apart in its image: ask for a later row's span early.
        if (y + kPrefetchRows < band.r1) {
            const uint8_t* ahead = source.data + size_t(y + kPrefetchRows) * source.rowBytes + size_t(s0) * source.bytesPerPixel;
            const size_t span = size_t(s1 - s0) * source.bytesPerPixel;
            for (size_t off = 0; off < span; off += 64) __builtin_prefetch(ahead + off);
        }
        auto convert = [&](int32_t x0, int32_t x1, bool lab) {
            if (x0 >= x1) return;
            const S* at = in + size_t(x0) * size_t(ch);
            int32_t* out = e1 + size_t(x0 - p0);
            if (lab)
                K::convertLab(at, ch, x1 - x0, out, ext1);
            else
                K::convertRgb(at, ch, x1 - x0, out, ext1);
        };
        if constexpr (kWorkingSource<S>) {
            convert(s0, s1, false);
        } else if (y >= g.labY0 && y < g.labY1) {
            convert(s0, std::min(s1, g.labX0), false);
            convert(std::max(s0, g.labX0), std::min(s1, g.labX1), true);
            convert(std::max(s0, g.labX1), s1, false);
        } else {
            convert(s0, s1, false);
        }
        replicate(e1, ext1, 0, s0 - p0, s0 - p0);
        replicate(e1, ext1, s1 - p0, p1 - p0, s1 - 1 - p0);
        // The core lies inside the Lab stage's area: keep its input L for the mix (the band's own
        // core rows: a neighbouring band writes its own).
        if (y >= band.c0 && y < band.c1) {
            uint16_t* to = inputL + size_t(y - v2i0) * inputStride;
            if constexpr (Mix::kHeld)
                takeLab(e1 + size_t(h2i0 - p0), ext1, h2i1 - h2i0, to, rowPlane);
            else
                takeL(e1 + size_t(h2i0 - p0), h2i1 - h2i0, to);
        }

        int32_t* b1 = e2 + size_t(h1i0 - q0);
        pass(e1, ext1, h1i1 - h1i0, b1, ext2);
        if (h1Special) lastPosition(e1, ext1, p0, h1, b1, ext2, size_t(h1.hi - 1 - h1i0));
        // Line 2's clamped positions: stored 0 before, stored W - 1 after.
        replicate(e2, ext2, 0, std::max(0, -q0), -q0);
        replicate(e2, ext2, std::max(0, g.W - q0), q1 - q0, g.W - 1 - q0);

        uint16_t* out = band.rows + size_t(y - band.r0) * rowStride;
        pass(e2, ext2, h2i1 - h2i0, out, rowPlane);
        if (h2Special) lastPosition(e2, ext2, q0, h2, out, rowPlane, size_t(h2.hi - 1 - h2i0));
    }
}

// Columns, in chunks of a row's values: both column passes; the result replaces the chunk's own
// values of the core rows in `rows`, which no other chunk reads.
template <class S, int CH, class Mix>
void cTileRun<S, CH, Mix>::columnsPhase(const cColumns& cv, int32_t chunkValues, int part, int32_t b, int32_t e) {
    const int32_t values = int32_t(3 * rowPlane);
    std::vector<int32_t>& buf = lines[size_t(part)];
    grow(buf, size_t(kChunkValues) * size_t(v1i1 - v1i0 + 1));
    for (int32_t chunk = b; chunk < e; ++chunk) {
        const int32_t x0 = chunk * chunkValues;
        const int32_t x1 = std::min(x0 + chunkValues, values);
        if (x1 - x0 == kChunkValues)
            columnChunk<Mix, kChunkValues>(cv, x0, 0, buf.data());
        else if (x1 - x0 == kSharedChunkValues)
            columnChunk<Mix, kSharedChunkValues>(cv, x0, 0, buf.data());
        else
            columnChunk<Mix, 0>(cv, x0, size_t(x1 - x0), buf.data());
    }
}

// Mix, Lab back and the host's depth (or the working scale) over whole core rows. A frame position
// clamped onto a stored edge pixel is mixed once per position: those few pixels are redone
// afterwards.
template <class S, int CH, class Mix>
void cTileRun<S, CH, Mix>::mixPhase(const cBand& band, int32_t b, int32_t e) {
    const size_t n = size_t(h2i1 - h2i0);
    for (int32_t y = band.c0 + b; y < band.c0 + e; ++y) {
        if (kWorkingSource<S> || core != nullptr) {
            mixRow(band, y, core + size_t(y - v2i0) * 3 * n, 3, mixWork<Mix>);
        } else if constexpr (!kWorkingSource<S>) {
            S* out = reinterpret_cast<S*>(destination.data + size_t(y) * destination.rowBytes) + size_t(h2i0) * size_t(ch);
            mixRow(band, y, out, ch, K::mix);
        }
    }
}

// One core row into `out` (outCh samples per pixel) by the row kernel `mix`.
template <class S, int CH, class Mix>
template <class D, class Kernel>
void cTileRun<S, CH, Mix>::mixRow(const cBand& band, int32_t y, D* out, int32_t outCh, Kernel mix) {
    const int64_t colMultFirst = positionsOn(colRun, h2i0, g.W), colMultLast = positionsOn(colRun, h2i1 - 1, g.W);
    const S* in = reinterpret_cast<const S*>(source.data + size_t(y) * source.rowBytes) + size_t(h2i0) * size_t(ch);
    const uint16_t* blur = band.rows + size_t(y - band.r0) * rowStride;
    const int32_t n = h2i1 - h2i0;
    const int64_t rowMult = positionsOn(rowRun, y, g.H);
    if (rowMult == 1) {
        // Edge pixels taken another number of times go through the scalar mix, never both (the
        // source and destination may be one buffer).
        const int32_t a = colMultFirst != 1 ? 1 : 0, z = n > 1 && colMultLast != 1 ? n - 1 : n;
        const uint16_t* ls = inputL + size_t(y - v2i0) * inputStride;
        if (z > a) mix(ls + a, blur + size_t(a), rowPlane, ch, z - a, out + size_t(a) * size_t(outCh));
        if (a == 1) mixPixel<Mix>(in, blur, rowPlane, colMultFirst, out);
        if (z == n - 1)
            mixPixel<Mix>(in + size_t(z) * size_t(ch), blur + size_t(z), rowPlane, colMultLast,
                     out + size_t(z) * size_t(outCh));
    } else {
        for (int32_t x = h2i0; x < h2i1; ++x) {
            const size_t i = size_t(x - h2i0);
            mixPixel<Mix>(in + i * size_t(ch), blur + i, rowPlane, rowMult * positionsOn(colRun, x, g.W),
                     out + i * size_t(outCh));
        }
    }
}

// Host samples' Lab always fits the 16-bit rows. A working block from step 1 may not: its speck
// pass lifts L past 65535. Every sample the rows phase reads is checked, which covers the means
// and the input Lab kept for the mix (the mix itself reads the block's own 32-bit values).
template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::fitsSixteenBits() const {
    if constexpr (!kWorkingSource<S>) {
        return true;
    } else {
        // Rows shared on the pool: one thread reading the whole block first left the other idle.
        return KERNEL::ops::everyItem(r1 - r0, 3 * int64_t(s1 - s0), [&](int32_t i) {
            const S* in = reinterpret_cast<const S*>(source.data + size_t(r0 + i) * source.rowBytes) + size_t(s0) * size_t(ch);
            return fitsUint16(in, CH != 0 ? CH : ch, s1 - s0);
        });
    }
}

// Several threads, while the bands' rows fit: a band per thread. Every other way of sharing a
// tile waits between its phases, and each thread's next phase reads what the other one wrote, from
// the other core's cache; a band is computed from the host's samples to the mix by one thread.
// The rows a band's column passes read beyond its core are computed by both bands: when no worker
// helped with the last tile (no core free for one), the next tile takes the phases, which cost
// one thread nothing extra, until a worker helps again. So does a blur whose reach makes the
// bands recompute more than an eighth of the tile's rows (the wide blur: about 30% more row work,
// against 20% more throughput from the phases at two threads).
constexpr int32_t kMaxBands = 8;
constexpr int32_t kMaxBandOverlap = 8;  // recomputed rows at most 1/8 of the tile's

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::run(KERNEL::cWorkerPool& pool) {
    if (!plan()) return true;
    if (!fitsSixteenBits()) return false;
    const int32_t count = std::min({pool.Threads(), kMaxBands, v2i1 - v2i0});
    if (count > 1 && pool.Helped()) {
        int64_t bandRows = 0;
        for (int32_t k = 0; k < count; ++k) {
            const cBand b = band(v2i0 + (v2i1 - v2i0) * k / count, v2i0 + (v2i1 - v2i0) * (k + 1) / count, rows);
            bandRows += b.r1 - b.r0;
        }
        const cBand tile = band(v2i0, v2i1, rows);
        const int64_t tileRows = tile.r1 - tile.r0;
        if (bandRows <= rowsCapacity(g.H) && (bandRows - tileRows) * kMaxBandOverlap <= tileRows)
            return runBands(pool, count);
    }
    return runPhases(pool);
}

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::runBands(KERNEL::cWorkerPool& pool, int32_t count) {
    cBand bands[kMaxBands];
    uint16_t* at = rows;
    for (int32_t k = 0; k < count; ++k) {
        bands[k] = band(v2i0 + (v2i1 - v2i0) * k / count, v2i0 + (v2i1 - v2i0) * (k + 1) / count, at);
        at += size_t(bands[k].r1 - bands[k].r0) * rowStride;
    }
    const int32_t values = int32_t(3 * rowPlane);
    const int32_t chunks = (values + kChunkValues - 1) / kChunkValues;
    // The calling thread (part 0) times its own bands' stages.
    auto whole = [&](const cBand& b, int part) {
        auto stage = [&](KERNEL::timing::Stage st, const auto& body) {
            std::optional<KERNEL::timing::cStageClock> clock;
            if (part == 0) clock.emplace(st);
            body();
        };
        stage(KERNEL::timing::kFastRows, [&] { rowsPhase(b, part, 0, b.r1 - b.r0); });
        stage(KERNEL::timing::kFastColumns, [&] { columnsPhase(columns(b), kChunkValues, part, 0, chunks); });
        stage(KERNEL::timing::kFastMix, [&] { mixPhase(b, 0, b.c1 - b.c0); });
    };
    pool.parallelSection([&](KERNEL::cWorkerPool::cSection& s) {
        s.phase(count, 1, [&](int part, int32_t b, int32_t e) {
            for (int32_t k = b; k < e; ++k) whole(bands[k], part);
        }, false);
    });
    return true;
}

template <class S, int CH, class Mix>
bool cTileRun<S, CH, Mix>::runPhases(KERNEL::cWorkerPool& pool) {
    const cBand tile = band(v2i0, v2i1, rows);
    const int32_t values = int32_t(3 * rowPlane);
    const int32_t chunkValues = pool.Threads() > 1 ? kSharedChunkValues : kChunkValues;
    const int32_t chunks = (values + chunkValues - 1) / chunkValues;
    const cColumns cv = columns(tile);
    auto rowsPart = [&](int part, int32_t b, int32_t e) { rowsPhase(tile, part, b, e); };
    auto columnsPart = [&](int part, int32_t b, int32_t e) { columnsPhase(cv, chunkValues, part, b, e); };
    auto mixPart = [&](int, int32_t b, int32_t e) { mixPhase(tile, b, e); };
    // One section per tile: each phase waits for the previous one's last grain; the calling thread
    // (part 0) times them.
    pool.parallelSection([&](KERNEL::cWorkerPool::cSection& s) {
        auto phase = [&](KERNEL::timing::Stage stage, int32_t count, int32_t grain, const auto& body, bool last) {
            std::optional<KERNEL::timing::cStageClock> clock;
            if (s.part == 0) clock.emplace(stage);
            s.phase(count, grain, body, !last);
        };
        phase(KERNEL::timing::kFastRows, tile.r1 - tile.r0, 8, rowsPart, false);
        phase(KERNEL::timing::kFastColumns, chunks, 1, columnsPart, false);
        phase(KERNEL::timing::kFastMix, tile.c1 - tile.c0, 8, mixPart, true);
    });
    return true;
}

}  // namespace
}  // namespace fused
