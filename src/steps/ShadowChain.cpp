#include "steps/ShadowChain.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel/FilterAction.h"
#include "kernel/Lab.h"
#include "kernel/Memory/MEM.h"
#include "kernel/Node.h"
#include "kernel/PixelBlock.h"
#include "kernel/StageSchedule.h"
#include "kernel/StageTimer.h"
#include "kernel/Syntax.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "lib/debug/Switches.h"
#include "steps/fast/DefaultChainTile.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/Step3.h"
#include "steps/Step4.h"

namespace {

using KERNEL::ops::widened;

// The shadow chain's action: tiles of the default settings take the fused path, everything else
// (and every tile when NOCTIVA_DEBUG=reference) goes through the chain's blocks stage by stage, which
// stays the reference the fused path is tested against.
class cShadowFilterAction : public cRGB32FilterAction, private KERNEL::cScheduleHooks {
public:
    cShadowFilterAction(cStep1* step1, cStep2* step2, cStep3* step3, cStep4* step4)
        : step1(step1), step2(step2), step3(step3), step4(step4) {
        referenceOnly = vek::debug::switches().reference;
    }

    void Apply(KERNEL::cPixelBlock* source, KERNEL::cPixelBlock* destination) override {
        KERNEL::timing::tile();
        KERNEL::timing::cStageClock clock(KERNEL::timing::kApply);
        if (source != nullptr) expectTiles(*source);
        // Every path's buffers, the fused one's rows too, come from the recycler.
        KERNEL::cMEMRecyclerScope buffers(referenceOnly ? nullptr : &recycler);
        if (enabled && !referenceOnly && source != nullptr && destination != nullptr && fusedChain() &&
            cDefaultChainTile::Accepts(*source, *destination)) {
            if (step3->mode == 0 && step4->mode == 0) {
                fast.Run(*source, *destination, workers(), step2->mode);
                return;
            }
            KERNEL::ops::cFastPathScope paths(true, &workers());
            const cDefaultChainTile::cCoreStage after = stepsOnCore();
            fast.Run(*source, *destination, workers(), step2->mode, &after);
            return;
        }
        if (enabled && !referenceOnly && source != nullptr && destination != nullptr && viaSchedule(*source, *destination))
            return;
        KERNEL::timing::chainTile();
        // The reference (or a tile whose blocks the stages could not get): the chain's nodes, whose
        // operations take their fast paths and share the pool unless the reference is asked for.
        KERNEL::ops::cFastPathScope paths(!referenceOnly, referenceOnly ? nullptr : &workers());
        cRGB32FilterAction::Apply(source, destination);
    }

private:
    // Steps 3 and 4 on the fused path's core, in place, with their own fast paths.
    cDefaultChainTile::cCoreStage stepsOnCore() {
        return [this](KERNEL::cPixelBlock& core) {
            for (cStepComponent* step : {static_cast<cStepComponent*>(step3), static_cast<cStepComponent*>(step4)})
                if (step->ProducesOutput()) step->Process(&core, &core);
        };
    }
    // Every setting but the fused path's own goes through the chain's fast schedule. Ahead of a
    // fused blur mode, the fused path takes step 1's block (whose frame is narrower where that gives
    // the same result, `stepOneFrame`), unless the grid modes' speck pass lifted an L the fused path
    // reads past the 16 bits it keeps (rare in photos): step 2 on then go stage by stage.
    // False, having written nothing, when a block could not be had.
    bool viaSchedule(KERNEL::cPixelBlock& source, KERNEL::cPixelBlock& destination) {
        if (fusedAfter() && !cDefaultChainTile::Accepts(source, destination)) return false;
        KERNEL::ops::cFastPathScope paths(true, &workers());
        if (stages.empty()) stages = KERNEL::chainStages(composite.Node());
        tookOver = false;
        const bool done = KERNEL::runSchedule(stages, source, destination, *this);
        if (done && !tookOver) KERNEL::timing::chainTile();
        return done;
    }
    // Step 1 runs in place over the Lab block, which nothing reads afterwards.
    bool InPlace(const KERNEL::cPipe& stage) const override { return &stage == step1; }
    void Before(KERNEL::cPipe& stage, const KERNEL::cPixelBlock& block, KERNEL::cRect& frame) override {
        if (&stage != step1) return;
        auto borderOf = [](KERNEL::cPipe* pipe) {
            int32_t bx = 0, by = 0;
            pipe->GetBorder(bx, by);
            return bx;
        };
        const int32_t after2 = borderOf(step3) + borderOf(step4);
        const int32_t from2 = borderOf(step2) + after2, from1 = borderOf(step1) + from2;
        const KERNEL::cRect core = block.innerRect, outer = block.outerRect;
        // Step 2 reads step 1's result only as far as its reach around what the stages after it
        // need, which may be short of its border; only the fused modes' reach is relied on.
        const int32_t reads = fusedAfter() ? std::min(from2, after2 + steps::reach::step2Reach(step2->mode, *step2))
                                           : from1;
        chroma = stepOneFrame(core, outer, from1, reads, false);
        // Where the grid passes keep the chain's frame for L, a and b are still wanted only there.
        const bool grid = steps::reach::step1Setting(step1->mode, *step1).grid;
        step1->SetChromaFrame(grid && fusedAfter() ? &chroma : nullptr);
        frame = stepOneFrame(core, outer, from1, reads, grid);
    }
    void Done(KERNEL::cPipe& stage) override {
        if (&stage == step1) step1->SetChromaFrame(nullptr);
    }
    bool TakeOver(KERNEL::cPipe& stage, const KERNEL::cPixelBlock& block, KERNEL::cPixelBlock& destination) override {
        if (&stage != step1 || !fusedAfter() || !cDefaultChainTile::AcceptsLab(block)) return false;
        tookOver = fast.RunFromLab(block, destination, workers(), step2->mode, stepsOnCore());
        return tookOver;
    }
    // A whole tile's working block: this tile's core with its widest margin all round (the first
    // tiles, at the image's top and left edges, lack some margins; no tile has a wider core).
    void expectTiles(const KERNEL::cPixelBlock& source) {
        const KERNEL::cRect o = source.outerRect, i = source.innerRect;
        const int64_t margin = std::max({i.x0 - o.x0, o.x1 - i.x1, i.y0 - o.y0, o.y1 - i.y1, 0});
        const int64_t width = i.width() + 2 * margin, height = i.height() + 2 * margin;
        if (width > 0 && height > 0 && source.sampling == 1)
            recycler.expect(uint64_t(width) * uint64_t(height) * uint64_t(KERNEL::modeBytesPerPixel[KERNEL::kModeRGB32]));
    }
    // Step 1's frame. A chroma median depends only on the Lab around each pixel, so step 1 need only
    // cover what step 2 on reads (`after`), except where that reaches the block's right or bottom
    // edge: a frame running past it leaves there the median centred where the frame ends (past the
    // left or top edge, the edge's own median comes last), so the chain's frame (`own`) is kept.
    // The grid passes read across their frame's edge and keep it everywhere (`grid`).
    KERNEL::cRect stepOneFrame(const KERNEL::cRect& core, const KERNEL::cRect& block, int32_t own, int32_t after,
                               bool grid) const {
        const KERNEL::cRect chain = widened(core, own, own);
        if (grid) return chain;
        KERNEL::cRect r = widened(core, after, after);
        if (r.x1 >= block.x1) r.x1 = chain.x1;
        if (r.y1 >= block.y1) r.y1 = chain.y1;
        return r;
    }

    KERNEL::cWorkerPool& workers() {
        if (!pool) pool = std::make_unique<KERNEL::cWorkerPool>(KERNEL::cWorkerPool::DefaultThreads());
        return *pool;
    }
    // The fused path covers its step 2 modes with step 1 bypassed; steps 3 and 4 work pixel by pixel.
    bool fusedChain() const { return step1->mode == 0 && cDefaultChainTile::Takes(step2->mode); }
    // Step 1 works ahead of a fused mode: the fused path may take the tile on from step 1's block.
    bool fusedAfter() { return step1->ProducesOutput() && cDefaultChainTile::Takes(step2->mode); }

    // Held by the chain's nodes, which this action owns.
    cStep1* step1;
    cStep2* step2;
    cStep3* step3;
    cStep4* step4;
    bool referenceOnly = false;
    cDefaultChainTile fast;
    std::vector<KERNEL::cPipe*> stages;  // the chain's, source end first: held by its nodes
    KERNEL::cRect chroma{};              // step 1's chroma frame while it runs
    bool tookOver = false;               // the fused path wrote this tile
    std::unique_ptr<KERNEL::cWorkerPool> pool;  // started at the first tile, joined with the action
    KERNEL::cMEMRecycler recycler;              // the general path's block storage, from tile to tile
};

}  // namespace

cRGB32FilterAction* buildShadowAction(cStep1* step1, cStep2* step2, cStep3* step3, cStep4* step4) {
    auto action = std::make_unique<cShadowFilterAction>(step1, step2, step3, step4);
    auto* rgb2lab = new cRGB2LAB();
    auto* lab2rgb = new cLAB2RGB();
    // Named from the last stage back to the source; the nodes take the references.
    KERNEL::__cFilterComponent__* final = step4->Chain(step3)
                                              ->Append(lab2rgb)
                                              ->Append(step2)
                                              ->Append(step1)
                                              ->Append(rgb2lab)
                                              ->Terminate(action->GetSourceBlock());
    action->SetNode(final);
    return action.release();
}

std::string writeShadowParameters(cRGB32FilterAction& action) {
    const size_t capacity = action.ParameterTextLength() + 1;
    std::string text(capacity, '\0');
    const size_t length = action.WriteParameters(text.data(), capacity);
    text.resize(length);
    return text;
}

size_t writeShadowParameters(cRGB32FilterAction& action, char* buffer, size_t capacity) {
    return action.WriteParameters(buffer, capacity);
}

void readShadowParameters(cRGB32FilterAction& action, const char* text) { action.ReadParameters(text); }
