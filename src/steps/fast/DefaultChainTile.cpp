/*
 * Runs the fused default chain over one tile and keeps its working memory from tile to tile. Run
 * and RunFromLab first call Prepare, which checks the step 2 mode, sizes the per-thread lines and
 * grows the row buffer and, if needed, the core buffer. They then choose a runTile instance by
 * sample type and channel count, and runTile turns the mode into a mix type for fused::cTileRun.
 * When stages follow, Finish wraps the 32-bit core as a block, runs those stages in place and
 * copies the result into the destination.
 */
#include "steps/fast/DefaultChainTile.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernel/Memory/MEM.h"
#include "kernel/PixelBlock.h"
#include "kernel/WorkerPool.h"
#include "steps/fast/FusedModes.h"
#include "steps/fast/FusedTile.h"

namespace {

using KERNEL::cPixelBlock;

// One tile of source samples S (CH per pixel, 0: any) through the mix of `step2Mode`.
template <class S, int CH>
bool runTile(const cPixelBlock& source, cPixelBlock& destination, KERNEL::cWorkerPool& pool, uint16_t* rows,
             std::vector<std::vector<int32_t>>& lines, int32_t* core, int32_t step2Mode) {
    bool done = true;
    fused::withMix(step2Mode, [&](auto mix) {
        // decltype(mix) makes the mix a template argument, so each mode gets its own compiled tile
        // run; done carries the run's result out of the lambda.
        done = fused::cTileRun<S, CH, decltype(mix)>(source, destination, rows, lines, core).run(pool);
    });
    return done;
}

// A tile of host samples: the pixel layouts with a kernel of their own, any other by its count.
template <class S>
void runHostTile(size_t channels, const cPixelBlock& source, cPixelBlock& destination, KERNEL::cWorkerPool& pool,
                 uint16_t* rows, std::vector<std::vector<int32_t>>& lines, int32_t* core, int32_t step2Mode) {
    // Three and four samples per pixel get a stride fixed at compile time; any other count goes
    // through CH = 0, which reads the stride at run time.
    if (channels == 3)
        runTile<S, 3>(source, destination, pool, rows, lines, core, step2Mode);
    else if (channels == 4)
        runTile<S, 4>(source, destination, pool, rows, lines, core, step2Mode);
    else
        runTile<S, 0>(source, destination, pool, rows, lines, core, step2Mode);
}

}  // namespace

bool cDefaultChainTile::Takes(int32_t step2Mode) { return fused::takes(step2Mode); }

bool cDefaultChainTile::Accepts(const cPixelBlock& s, const cPixelBlock& d) {
    const bool rgb8 = s.mode == KERNEL::kModeRGB && s.bytesPerSample == 1;
    const bool rgb16 = s.mode == KERNEL::kModeRGB16 && s.bytesPerSample == 2;
    // The fused path writes the host's depth straight into the destination, so both blocks must
    // have the same mode and sample size.
    if (!(rgb8 || rgb16) || d.mode != s.mode || d.bytesPerSample != s.bytesPerSample) return false;
    if (s.sampling != 1 || d.sampling != 1 || s.data == nullptr || d.data == nullptr) return false;
    if (s.bytesPerPixel < 3 * s.bytesPerSample || d.bytesPerPixel < 3 * d.bytesPerSample) return false;
    // Destination pixels are written at the source's coordinates, so both rectangles must match
    // exactly.
    if (!(s.outerRect == d.outerRect) || !(s.innerRect == d.innerRect)) return false;
    const KERNEL::cRect& o = s.outerRect;
    const KERNEL::cRect& i = s.innerRect;
    return o.x1 > o.x0 && o.y1 > o.y0 && i.x0 >= o.x0 && i.x1 <= o.x1 && i.y0 >= o.y0 && i.y1 <= o.y1 &&
           i.x1 > i.x0 && i.y1 > i.y0;
}

namespace {

// Host buffer memory of at least `bytes`, kept locked from tile to tile; it only grows.
void* grownMemory(std::unique_ptr<KERNEL::cMEM>& memory, void*& data, uint64_t bytes) {
    // The buffer is replaced only when it is too small. The old one is released and data nulled
    // first, so a throw below leaves no pointer into freed memory.
    if (!memory || memory->Size() < bytes) {
        data = nullptr;
        memory.reset();
        // cMEM takes a 32-bit size, so a larger request throws instead of being truncated.
        if (bytes > UINT32_MAX) throw KERNEL::cMEMException("could not allocate mem handle", 18, "kernel/Memory");
        auto fresh = std::make_unique<KERNEL::cMEM>(uint32_t(bytes));
        data = fresh->Lock();
        memory = std::move(fresh);
    }
    return data;
}

}  // namespace

int32_t* cDefaultChainTile::Prepare(const cPixelBlock& source, KERNEL::cWorkerPool& pool, int32_t step2Mode,
                                    bool toCore) {
    if (!Takes(step2Mode)) throw std::logic_error("default chain tile: step 2 mode without a fused path");
    // One scratch line set per worker thread; the vector never shrinks.
    if (lines.size() < size_t(pool.Threads())) lines.resize(size_t(pool.Threads()));
    // Row-pass results (3 per pixel, the tile's rows and those bands recompute) and the core's
    // input L (1 per pixel; Lab, 3, for the held mixes), each row rounded up to whole cache lines,
    // the start aligned to one.
    const bool held = fused::keepsInputLab(step2Mode);
    const uint64_t W = uint64_t(source.outerRect.width());
    const int32_t H = source.outerRect.height();
    // kLineValues is 32, and it pads each row so the row can round up to a whole cache line. For
    // example, W = 300, H = 300 without a held mix gives (900 + 32) x rowsCapacity(300) + (300 +
    // 32) x 300 values.
    const uint64_t values = (3 * W + fused::kLineValues) * uint64_t(fused::rowsCapacity(H)) + ((held ? 3 : 1) * W + fused::kLineValues) * uint64_t(H);
    // The 64 spare bytes let the start be rounded up to a cache line without running past the
    // buffer.
    const uint64_t bytes = values * sizeof(uint16_t) + 64;
    const auto start = reinterpret_cast<uintptr_t>(grownMemory(rowsMemory, rowsData, bytes));
    // Rounds up to the next multiple of 64, so a start of 0x1010 becomes 0x1040.
    rows = reinterpret_cast<uint16_t*>((start + 63) & ~uintptr_t(63));
    // With steps after the blur, the core first goes to a working block of its own.
    const KERNEL::cRect inner = source.innerRect;
    // Three int32 samples per core pixel: a 200 x 200 core takes 480000 bytes.
    const uint64_t coreBytes = toCore ? uint64_t(inner.width()) * uint64_t(inner.height()) * 3 * sizeof(int32_t) : 0;
    return toCore ? static_cast<int32_t*>(grownMemory(coreMemory, coreData, coreBytes)) : nullptr;
}

void cDefaultChainTile::Finish(int32_t* core, const KERNEL::cRect& inner, cPixelBlock& destination,
                               const cCoreStage& after) {
    // The core buffer is viewed as an RGB32 block with 12-byte pixels and rows of 12 x width
    // bytes, placed at the inner rectangle's corner, so after and copyRegion address it in tile
    // coordinates.
    std::unique_ptr<cPixelBlock> block(cPixelBlock::create(reinterpret_cast<uint8_t*>(core), inner.width(),
                                                           inner.height(), sizeof(int32_t), 3 * sizeof(int32_t), 0, 1,
                                                           KERNEL::kModeRGB32, uint32_t(3 * sizeof(int32_t)) * uint32_t(inner.width()),
                                                           inner.x0, inner.y0));
    after(*block);
    // The chain's own conversion to the host's depth, over the same rectangle.
    cPixelBlock::copyRegion(block.get(), &destination, inner.x0, inner.y0, inner.x0, inner.y0, inner);
}

void cDefaultChainTile::Run(const cPixelBlock& source, cPixelBlock& destination, KERNEL::cWorkerPool& pool,
                            int32_t step2Mode, const cCoreStage* after) {
    int32_t* core = Prepare(source, pool, step2Mode, after != nullptr);
    const size_t channels = source.bytesPerPixel / source.bytesPerSample;
    // The channel count is an integer division, so it is only meaningful when pixels and rows hold
    // whole samples.
    const bool whole = source.bytesPerPixel % source.bytesPerSample == 0 && source.rowBytes % source.bytesPerSample == 0 &&
                       destination.bytesPerPixel == source.bytesPerPixel &&
                       destination.rowBytes % destination.bytesPerSample == 0;
    if (!whole) throw std::logic_error("default chain tile: pixel layout not in whole samples");
    if (source.bytesPerSample == 1)
        runHostTile<uint8_t>(channels, source, destination, pool, rows, lines, core, step2Mode);
    else
        runHostTile<uint16_t>(channels, source, destination, pool, rows, lines, core, step2Mode);
    // core is non-null only when after was given, so Finish never dereferences a null stage.
    if (core != nullptr) Finish(core, source.innerRect, destination, *after);
}

bool cDefaultChainTile::AcceptsLab(const cPixelBlock& lab) {
    const KERNEL::cRect& o = lab.outerRect;
    const KERNEL::cRect& i = lab.innerRect;
    return lab.data != nullptr && lab.sampling == 1 && lab.bytesPerSample == sizeof(int32_t) &&
           lab.bytesPerPixel >= 3 * sizeof(int32_t) && lab.bytesPerPixel % sizeof(int32_t) == 0 &&
           lab.rowBytes % sizeof(int32_t) == 0 && o.x1 > o.x0 && o.y1 > o.y0 && i.x0 >= o.x0 && i.x1 <= o.x1 &&
           i.y0 >= o.y0 && i.y1 <= o.y1 && i.x1 > i.x0 && i.y1 > i.y0;
}

bool cDefaultChainTile::RunFromLab(const cPixelBlock& lab, cPixelBlock& destination, KERNEL::cWorkerPool& pool,
                                   int32_t step2Mode, const cCoreStage& after) {
    if (!AcceptsLab(lab)) throw std::logic_error("default chain tile: not a Lab working block");
    // after is always present here, so the core always goes to its own working block.
    int32_t* core = Prepare(lab, pool, step2Mode, true);
    // Exactly three int32 samples per pixel gets the fixed-stride kernel; wider pixels use the
    // run-time stride.
    const bool done = lab.bytesPerPixel == 3 * sizeof(int32_t)
                          ? runTile<int32_t, 3>(lab, destination, pool, rows, lines, core, step2Mode)
                          : runTile<int32_t, 0>(lab, destination, pool, rows, lines, core, step2Mode);
    // When the run returns false, after is not called and the destination stays as it was.
    if (done) Finish(core, lab.innerRect, destination, after);
    return done;
}

