#include "steps/ShadowChain.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>

#include "kernel/FilterAction.h"
#include "kernel/Lab.h"
#include "kernel/Memory/MEM.h"
#include "kernel/Node.h"
#include "kernel/PixelBlock.h"
#include "kernel/StageTimer.h"
#include "kernel/Syntax.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "steps/fast/DefaultChainTile.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/Step3.h"
#include "steps/Step4.h"

namespace {

using KERNEL::ops::widened;

// The shadow chain's action: tiles of the default settings take the fused path, everything else
// (and every tile when NOCTIVA_REFERENCE=1) goes through the chain's blocks stage by stage, which
// stays the reference the fused path is tested against.
class cShadowFilterAction : public cRGB32FilterAction {
public:
    cShadowFilterAction(cStep1* step1, cStep2* step2, cStep3* step3, cStep4* step4)
        : step1(step1), step2(step2), step3(step3), step4(step4) {
        const char* reference = std::getenv("NOCTIVA_REFERENCE");
        referenceOnly = reference != nullptr && reference[0] == '1';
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
        if (enabled && !referenceOnly && source != nullptr && destination != nullptr && viaStages(*source, *destination))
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
    // Every setting but the fused path's own: the chain's stages one after the other on this tile's
    // blocks, over the chain's own rectangles (each stage's frame the core widened by its border and
    // those of the stages after it), as its nodes would run them, minus their copies:
    // - the conversions to Lab and back go in place where every position of their frame is a stored
    //   pixel of its own (the block then holds what a stage's fresh block would), row by row with
    //   the conversions in and out where those border on them;
    // - step 1 runs in place over the Lab block, which nothing reads afterwards.
    // Ahead of a fused blur mode, the fused path takes step 1's block (whose frame is narrower where
    // that gives the same result, `stepOneFrame`), unless the grid modes' speck pass lifted an L the
    // fused path reads past the 16 bits it keeps (rare in photos): step 2 on then go stage by stage.
    // False, having written nothing, when a block could not be had.
    bool viaStages(KERNEL::cPixelBlock& source, KERNEL::cPixelBlock& destination) {
        const bool fusedAfter = step1->ProducesOutput() && cDefaultChainTile::Takes(step2->mode);
        if (fusedAfter && !cDefaultChainTile::Accepts(source, destination)) return false;
        KERNEL::ops::cFastPathScope paths(true, &workers());
        // Borders from each stage on: step 1 (and the Lab stage before it), step 2, then the rest.
        auto borderOf = [](KERNEL::cPipe* stage) {
            int32_t bx = 0, by = 0;
            stage->GetBorder(bx, by);
            return bx;
        };
        const int32_t from4 = borderOf(step4), from3 = borderOf(step3) + from4;
        const int32_t after2 = borderOf(&fromLab) + from3;
        const int32_t from2 = borderOf(step2) + after2;
        const int32_t from1 = borderOf(step1) + from2;
        // Each stage as a chain node runs it: outside the widened rectangle each block holds what
        // came in, as the chain's do.
        auto stage = [&](KERNEL::cPixelBlock* in, KERNEL::cPipe& pipe, const KERNEL::cRect& frame) -> std::unique_ptr<KERNEL::cPixelBlock> {
            const KERNEL::cRect core = in->innerRect;
            in->innerRect = frame;
            std::unique_ptr<KERNEL::cPixelBlock> out;
            try {
                out = KERNEL::RunStage(in, &pipe);
            } catch (...) {
                in->innerRect = core;
                throw;
            }
            in->innerRect = core;
            if (out) out->innerRect = core;
            return out;
        };
        const KERNEL::cRect core = source.innerRect, outer = source.outerRect;
        // The host's samples to Lab in one pass where the frame allows, else as the chain does.
        const KERNEL::cRect labFrame = widened(core, from1, from1);
        std::unique_ptr<KERNEL::cPixelBlock> block = KERNEL::lab::labOfHostSamples(source, labFrame);
        if (!block) {
            std::unique_ptr<KERNEL::cPixelBlock> work;
            {
                KERNEL::timing::cStageClock clock(KERNEL::timing::kConvertIn);
                work.reset(source.convertedTo(KERNEL::kModeRGB32));
            }
            if (!work) return false;
            work->lock();
            block = stage(work.get(), toLab, labFrame);
        }
        if (block && step1->ProducesOutput()) {
            // Step 2 reads step 1's result only as far as its reach around what the stages after it
            // need, which may be short of its border; only the fused modes' reach is relied on.
            const int32_t reads = fusedAfter ? std::min(from2, after2 + steps::reach::step2Reach(step2->mode, step2->lumaMedianRadius,
                                                                                                step2->preset9))
                                             : from1;
            const KERNEL::cRect chroma = stepOneFrame(core, outer, from1, reads, false);
            // Where the grid passes keep the chain's frame for L, a and b are still wanted only there.
            const bool grid = steps::reach::step1SmoothsGrid(step1->mode, step1->preset3);
            struct cChromaScope {
                cStep1* step;
                ~cChromaScope() { step->SetChromaFrame(nullptr); }
            };
            const cChromaScope scope{step1};
            step1->SetChromaFrame(grid && fusedAfter ? &chroma : nullptr);
            block->innerRect = stepOneFrame(core, outer, from1, reads, grid);
            step1->Process(block.get(), block.get());
            block->innerRect = core;
        }
        if (!block) return false;
        if (fusedAfter && cDefaultChainTile::AcceptsLab(*block)) {
            if (fast.RunFromLab(*block, destination, workers(), step2->mode, stepsOnCore())) return true;
        }
        // A bypassed step hands its block on.
        KERNEL::timing::chainTile();
        if (step2->ProducesOutput()) block = stage(block.get(), *step2, widened(core, from2, from2));
        if (!block) return false;
        // With steps 3 and 4 bypassed, Lab back goes over the core alone: row by row on its way out.
        if (!step3->ProducesOutput() && !step4->ProducesOutput() && after2 == 0 &&
            KERNEL::lab::toHostSamplesOfLab(*block, destination, core))
            return true;
        // Lab back in place where every position of its frame is a stored pixel of its own.
        const KERNEL::cRect backFrame = widened(core, after2, after2);
        if (KERNEL::ops::storedWithin(backFrame, *block)) {
            block->innerRect = backFrame;
            fromLab.Process(block.get(), block.get());
            block->innerRect = core;
        } else {
            block = stage(block.get(), fromLab, backFrame);
        }
        if (block && step3->ProducesOutput()) block = stage(block.get(), *step3, widened(core, from3, from3));
        if (block && step4->ProducesOutput()) block = stage(block.get(), *step4, widened(core, from4, from4));
        if (!block) return false;
        KERNEL::timing::cStageClock clock(KERNEL::timing::kConvertOut);
        KERNEL::cPixelBlock::copyRegion(block.get(), &destination, core.x0, core.y0, core.x0, core.y0, core);
        return true;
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

    // Held by the chain's nodes, which this action owns.
    cStep1* step1;
    cStep2* step2;
    cStep3* step3;
    cStep4* step4;
    bool referenceOnly = false;
    cDefaultChainTile fast;
    cRGB2LAB toLab;
    cLAB2RGB fromLab;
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
