/*
 * Runs a chain's stages one after another on a tile and hands a single working block from stage to
 * stage. chainStages walks upstream from the final component and lists its pipes, source end
 * first. runSchedule adds each stage's border to those of the stages after it and widens the core
 * by that sum to get the stage's frame. It gets the first block through firstBlock, then runs each
 * working stage either in place or through nodeRun. cFrameScope sets the frame for the length of
 * each call. The hooks choose which stages run in place and may write the destination themselves;
 * when none does, the last block's core is copied into the destination.
 */
#include "kernel/StageSchedule.h"

#include <cstdint>
#include <memory>

#include "kernel/Component.h"
#include "kernel/Lab.h"
#include "kernel/Node.h"
#include "kernel/PixelBlock.h"
#include "kernel/StageTimer.h"
#include "kernel/ops/Frame.h"

namespace KERNEL {

namespace {

using BlockPtr = std::unique_ptr<cPixelBlock>;

// Sets a block's inner rectangle for one scope and restores it however the scope ends.
class cFrameScope {
public:
    cFrameScope(cPixelBlock& block, const cRect& frame) : block(block), saved(block.innerRect) { block.innerRect = frame; }
    ~cFrameScope() { block.innerRect = saved; }
    cFrameScope(const cFrameScope&) = delete;
    cFrameScope& operator=(const cFrameScope&) = delete;

private:
    cPixelBlock& block;
    cRect saved;
};

// The stage as its node runs it over `frame`: a new block, `in`'s pixels outside the frame.
BlockPtr nodeRun(cPixelBlock& in, cPipe& stage, const cRect& frame) {
    BlockPtr out;
    {
        cFrameScope scope(in, frame);
        out = RunStage(&in, &stage);
    }
    // By now the scope has put back the input's rectangle, so the new block takes over the same
    // inner rectangle the input had before the stage ran.
    if (out) out->innerRect = in.innerRect;
    return out;
}

// The first stage's block: the host's samples as a working block, through the stage where it is
// not the Lab conversion's own.
BlockPtr firstBlock(cPipe* first, cPixelBlock& source, const cRect& frame) {
    if (first != nullptr) {
        // Where the Lab conversion reads the host samples straight into a block, that block is
        // already the first stage's result. A null return falls back to converting the samples and
        // running the stage as its node would.
        BlockPtr block = lab::labOfHostSamples(source, frame);
        if (block) return block;
    }
    BlockPtr work;
    {
        timing::cStageClock clock(timing::kConvertIn);
        work.reset(source.convertedTo(kModeRGB32));
    }
    if (!work) return nullptr;
    work->lock();
    return first != nullptr ? nodeRun(*work, *first, frame) : std::move(work);
}

struct cDoneScope {
    cScheduleHooks& hooks;
    cPipe& stage;
    ~cDoneScope() { hooks.Done(stage); }
};

}  // namespace

std::vector<cPipe*> chainStages(__cFilterComponent__* final) {
    std::vector<cPipe*> stages;
    for (auto* node = dynamic_cast<__cPipe__*>(final); node != nullptr; node = dynamic_cast<__cPipe__*>(node->Upstream()))
        stages.insert(stages.begin(), node->Front());
    return stages;
}

bool runSchedule(const std::vector<cPipe*>& stages, cPixelBlock& source, cPixelBlock& destination,
                 cScheduleHooks& hooks) {
    const size_t count = stages.size();
    // Each stage's border and those after it, as the nodes sum them.
    std::vector<int32_t> bx(count + 1, 0), by(count + 1, 0);
    // Going from the last stage back leaves bx[i] holding stage i's border plus all later ones.
    // For example, x-borders 2, 1, 3 give bx = 6, 4, 3, 0.
    for (size_t i = count; i-- > 0;) {
        int32_t x = 0, y = 0;
        stages[i]->GetBorder(x, y);
        bx[i] = bx[i + 1] + x;
        by[i] = by[i + 1] + y;
    }
    // Stays at count when no stage produces output, so no stage matches it in the Lab-back
    // shortcut.
    size_t lastWorking = count;
    for (size_t i = 0; i < count; ++i)
        if (stages[i]->ProducesOutput()) lastWorking = i;
    const cRect core = source.innerRect;
    auto frameOf = [&](size_t i) { return ops::widened(core, bx[i], by[i]); };
    const bool labFirst = count > 0 && lab::writesWholeFrame(stages[0]);
    BlockPtr block = firstBlock(labFirst ? stages[0] : nullptr, source, frameOf(0));
    for (size_t i = labFirst ? 1 : 0; block && i < count; ++i) {
        cPipe& stage = *stages[i];
        if (!stage.ProducesOutput()) continue;
        cRect frame = frameOf(i);
        if (lab::writesWholeFrame(&stage)) {
            const bool back = dynamic_cast<const cLAB2RGB*>(&stage) != nullptr;
            // Writes straight to the destination only for the last working stage over exactly the
            // core. If toHostSamplesOfLab declines, the stage runs like any other.
            if (back && i == lastWorking && frame == core && lab::toHostSamplesOfLab(*block, destination, core))
                return true;
            if (ops::storedWithin(frame, *block)) {
                cFrameScope scope(*block, frame);
                stage.Process(block.get(), block.get());
            } else {
                block = nodeRun(*block, stage, frame);
            }
        } else if (hooks.InPlace(stage)) {
            // Built before the frame scope, so it is destroyed after it: Done runs with the
            // block's rectangle already restored, and also when Before or Process throws.
            const cDoneScope done{hooks, stage};
            hooks.Before(stage, *block, frame);
            cFrameScope scope(*block, frame);
            stage.Process(block.get(), block.get());
        } else {
            block = nodeRun(*block, stage, frame);
        }
        if (block && hooks.TakeOver(stage, *block, destination)) return true;
    }
    if (!block) return false;
    timing::cStageClock clock(timing::kConvertOut);
    cPixelBlock::copyRegion(block.get(), &destination, core.x0, core.y0, core.x0, core.y0, core);
    return true;
}

}  // namespace KERNEL
