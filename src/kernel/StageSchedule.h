// The chain's fast schedule: its stages one after the other on a tile's own blocks, each over the
// frame its node would give it (the core widened by its border and those of the stages after it),
// as the nodes would run them but without their copies. The general path (the nodes, `RunStage`)
// stays the reference it is tested against.
#pragma once

#include <vector>

namespace KERNEL {

class cPipe;
class cPixelBlock;
class __cFilterComponent__;
struct cRect;

// What the chain's owner decides about its own stages.
class cScheduleHooks {
public:
    virtual ~cScheduleHooks() = default;
    // Whether `stage` may run with its block as both source and destination (nothing reads the
    // block's old values afterwards, and the stage reads only pixels it has not written yet).
    virtual bool InPlace(const cPipe& stage) const = 0;
    // Before `stage` runs over `frame` of `block`: may narrow the frame where that gives the same
    // result. Done(stage) follows however the stage ends.
    virtual void Before(cPipe& stage, const cPixelBlock& block, cRect& frame) = 0;
    virtual void Done(cPipe& stage) = 0;
    // After `stage`: true when another path wrote the tile's core into `destination` from `block`.
    virtual bool TakeOver(cPipe& stage, const cPixelBlock& block, cPixelBlock& destination) = 0;
};

// The pipes of the chain that ends at `final`, source end first (empty when `final` is none).
std::vector<cPipe*> chainStages(__cFilterComponent__* final);

// Runs `stages` on the tile: the host's samples to Lab row by row where the first stage converts and
// every position of its frame is a stored pixel of its own; a conversion later on in place there,
// or, Lab back as the last stage working, row by row on the core's way to the host's depth; a stage the
// hooks call in place on its own block; the others as their nodes run them. A bypassed stage hands
// its block on. False, having written nothing, when a block could not be had.
bool runSchedule(const std::vector<cPipe*>& stages, cPixelBlock& source, cPixelBlock& destination,
                 cScheduleHooks& hooks);

}  // namespace KERNEL
