// The default chain (step 2 in a blur mode with a fused mix in its row, FusedModes.h; step 1 bypassed; steps 3 and
// 4 on the core) for one tile, fused: host samples to Lab, the two row passes of the box blur, the
// two column passes, the mode's per-pixel pass, Lab back to RGB and the host's depth, without
// intermediate blocks. It computes only what the tile's core depends on, with the same edge rules
// as the block operations (clamped reads, and on a clamped write the last position wins), so the
// core comes out bit-identical to the chain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kernel/Memory/MEM.h"

namespace KERNEL {
class cPixelBlock;
struct cRect;
class cWorkerPool;
}  // namespace KERNEL

class cDefaultChainTile {
public:
    // True when the tile can take this path: RGB 8 or 16 bits, full resolution, source and
    // destination over the same padded rectangle, core inside it.
    static bool Accepts(const KERNEL::cPixelBlock& source, const KERNEL::cPixelBlock& destination);

    // Stages that follow the blur pixel by pixel (steps 3 and 4): they get the core as a 32-bit
    // working block over the core's rectangle, as the chain hands it on after Lab back to RGB, and
    // work on it in place; the result then goes to the host's depth like the chain's.
    using cCoreStage = std::function<void(KERNEL::cPixelBlock& core)>;

    // Step 2 modes with this path: those whose row names a fused mix (another box, another
    // per-pixel pass).
    static bool Takes(int32_t step2Mode);

    // Writes the core of `destination`; working memory is kept for the next tile.
    void Run(const KERNEL::cPixelBlock& source, KERNEL::cPixelBlock& destination, KERNEL::cWorkerPool& pool,
             int32_t step2Mode, const cCoreStage* after = nullptr);

    // True when `lab` can feed RunFromLab: a 32-bit working block at full resolution, core inside.
    static bool AcceptsLab(const KERNEL::cPixelBlock& lab);

    // Step 2 onwards from the block step 1 wrote (Lab where the chain converts, as the chain holds
    // it elsewhere; its inner rectangle the core): the blur, the mix, Lab back into the core's
    // working block, `after` on it, then the host's depth into `destination`. False, having
    // written nothing, when a sample it reads lies outside 0..65535 (its sums and rows are 16-bit).
    bool RunFromLab(const KERNEL::cPixelBlock& lab, KERNEL::cPixelBlock& destination, KERNEL::cWorkerPool& pool,
                    int32_t step2Mode, const cCoreStage& after);

private:
    // Working memory for a tile of `source`'s size; the core's working block when `toCore`.
    int32_t* Prepare(const KERNEL::cPixelBlock& source, KERNEL::cWorkerPool& pool, int32_t step2Mode, bool toCore);
    void Finish(int32_t* core, const KERNEL::cRect& inner, KERNEL::cPixelBlock& destination, const cCoreStage& after);

    // The row passes' result, tile-sized: host buffer memory like every working block, taken at the
    // first tile and kept locked for the next ones.
    std::unique_ptr<KERNEL::cMEM> rowsMemory;
    void* rowsData = nullptr;
    uint16_t* rows = nullptr;
    std::unique_ptr<KERNEL::cMEM> coreMemory;  // the core in the working scale, when steps follow
    void* coreData = nullptr;
    std::vector<std::vector<int32_t>> lines;  // per-thread lines and column sweeps
};
