// Step 1's variants on Lab: a chroma median held near the input by a limit, and in some modes a
// smoothing of L across the edges of the 8 x 8 grid followed by a pass that lifts isolated bright L samples.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernel/PixelBlock.h"
#include "steps/Reach.h"
#include "steps/Step1Passes.h"
#include "steps/fast/Step1Fast.h"
#include "steps/Step1.h"
#include "steps/Step34Support.h"
#include "steps/StepModes.h"

using step1::ChromaMedian;
using step1::EdgeRule;

namespace {

using BlockPtr = std::unique_ptr<KERNEL::cPixelBlock>;
using KERNEL::cPixel;
using KERNEL::cPixelBlock;

constexpr int32_t kChannelL = 0;
constexpr int32_t kChannelA = 1;
constexpr int32_t kChannelB = 2;
using step1::cellStart;
using step1::kGrid;

BlockPtr workingCopy(cPixelBlock* src) {
    BlockPtr b(src->clone());
    b->lock();
    return b;
}

void mergePass(cPixelBlock* dst, const cPixelBlock* input, const cPixelBlock* median, const ChromaMedian& cm) {
    const KERNEL::cRect r = dst->innerRect;
    const int32_t s = dst->sampling;
    if (s <= 0 || dst->data == nullptr) return;
    cPixel d, in, med;
    for (int64_t y = r.y0; y < r.y1; y += s) {
        dst->getPixel(d, r.x0, int32_t(y));
        input->getPixel(in, r.x0, int32_t(y));
        median->getPixel(med, r.x0, int32_t(y));
        for (int64_t x = r.x0; x < r.x1; x += s) {
            const int32_t l = med.s32(kChannelL);
            const int32_t a = step1::limitedChroma(in.s32(kChannelA), med.s32(kChannelA), cm);
            const int32_t b = step1::limitedChroma(in.s32(kChannelB), med.s32(kChannelB), cm);
            d.s32(kChannelL) = l;
            d.s32(kChannelA) = a;
            d.s32(kChannelB) = b;
            d.right();
            in.right();
            med.right();
        }
    }
}

// Edges between rows: the top two and bottom two rows of every cell, read from `snap`, written to dst.
void rowPass(const cPixelBlock* src, const cPixelBlock* snap, cPixelBlock* dst, const EdgeRule& rule) {
    const KERNEL::cRect r = src->innerRect;
    cPixel topC, topA, topB, botB, botA, botC, dTopA, dTopB, dBotA, dBotB;
    for (int32_t cy = cellStart(r.y0); cy < r.y1; cy += kGrid) {
        for (int32_t cx = cellStart(r.x0); cx < r.x1; cx += kGrid) {
            snap->getPixel(topC, cx, cy - 1);
            snap->getPixel(topA, cx, cy);
            snap->getPixel(topB, cx, cy + 1);
            snap->getPixel(botB, cx, cy + 6);
            snap->getPixel(botA, cx, cy + 7);
            snap->getPixel(botC, cx, cy + 8);
            dst->getPixel(dTopA, cx, cy);
            dst->getPixel(dTopB, cx, cy + 1);
            dst->getPixel(dBotA, cx, cy + 7);
            dst->getPixel(dBotB, cx, cy + 6);
            for (int32_t i = 0; i < kGrid; ++i) {
                rule(topA.s32(kChannelL), topB.s32(kChannelL), topC.s32(kChannelL), dTopA.s32(kChannelL),
                     dTopB.s32(kChannelL));
                rule(botA.s32(kChannelL), botB.s32(kChannelL), botC.s32(kChannelL), dBotA.s32(kChannelL),
                     dBotB.s32(kChannelL));
                for (cPixel* p : {&topC, &topA, &topB, &botB, &botA, &botC, &dTopA, &dTopB, &dBotA, &dBotB})
                    p->right();
            }
        }
    }
}

// Edges between columns: the left two and right two columns of every cell.
void columnPass(const cPixelBlock* src, const cPixelBlock* snap, cPixelBlock* dst, const EdgeRule& rule) {
    const KERNEL::cRect r = src->innerRect;
    cPixel leftC, leftA, leftB, rightB, rightA, rightC, dLeftA, dLeftB, dRightA, dRightB;
    for (int32_t cy = cellStart(r.y0); cy < r.y1; cy += kGrid) {
        for (int32_t cx = cellStart(r.x0); cx < r.x1; cx += kGrid) {
            snap->getPixel(leftC, cx - 1, cy);
            snap->getPixel(leftA, cx, cy);
            snap->getPixel(leftB, cx + 1, cy);
            snap->getPixel(rightB, cx + 6, cy);
            snap->getPixel(rightA, cx + 7, cy);
            snap->getPixel(rightC, cx + 8, cy);
            dst->getPixel(dLeftA, cx, cy);
            dst->getPixel(dLeftB, cx + 1, cy);
            dst->getPixel(dRightA, cx + 7, cy);
            dst->getPixel(dRightB, cx + 6, cy);
            for (int32_t i = 0; i < kGrid; ++i) {
                rule(leftA.s32(kChannelL), leftB.s32(kChannelL), leftC.s32(kChannelL), dLeftA.s32(kChannelL),
                     dLeftB.s32(kChannelL));
                rule(rightA.s32(kChannelL), rightB.s32(kChannelL), rightC.s32(kChannelL), dRightA.s32(kChannelL),
                     dRightB.s32(kChannelL));
                for (cPixel* p : {&leftC, &leftA, &leftB, &rightB, &rightA, &rightC, &dLeftA, &dLeftB, &dRightA,
                                  &dRightB})
                    p->down();
            }
        }
    }
}

// One frame row y of the speck pass over the snapshot's inner rectangle, through cursors.
void speckRow(const cPixelBlock* snap, cPixelBlock* dst, int32_t y) {
    const KERNEL::cRect r = snap->innerRect;
    const int32_t s = snap->sampling;
    cPixel north, south, west, centre, east, d;
    // Neighbours are reached by cursor moves from the row above and the column to the left, so at
    // the block's edges they repeat the edge pixel exactly as the cursor rule says.
    snap->getPixel(north, r.x0 - s, y - s);
    west = north;
    west.down();
    south = west;
    south.down();
    north.right();
    south.right();
    centre = west;
    centre.right();
    east = centre;
    east.right();
    dst->getPixel(d, r.x0, y);
    for (int64_t x = r.x0; x < r.x1; x += s) {
        d.s32(kChannelL) = step1::speck(north.s32(kChannelL), south.s32(kChannelL), west.s32(kChannelL),
                                       east.s32(kChannelL), centre.s32(kChannelL), d.s32(kChannelL));
        for (cPixel* p : {&north, &south, &west, &centre, &east, &d}) p->right();
    }
}

// Raises or keeps each L sample by a quarter of how far it stands above the mean of its four
// neighbours, when that lies between 2001 and 19999. The neighbours come from the snapshot, the
// sample itself from dst. The pass walks the snapshot's inner rectangle one stored pixel at a time
// (in steps of the sampling factor) with its neighbours one stored pixel away, so at any sampling
// every stored pixel of the rectangle is tested exactly once.
void speckPass(const cPixelBlock* snap, cPixelBlock* dst) {
    const KERNEL::cRect r = snap->innerRect;
    const int32_t s = snap->sampling;
    if (s <= 0) return;
    for (int64_t y = r.y0; y < r.y1; y += s) speckRow(snap, dst, int32_t(y));
}

}  // namespace

namespace step1 {

ChromaMedian chooseMedian(const cStep1& s) {
    const steps::reach::cStep1Setting m = steps::reach::step1Setting(s.mode, s);
    if (!m.median) return {};
    // A negative limit (a percentage above 100) would push the chroma further from the median
    // than the input is; the nearest sane meaning is "no change", a limit of 0.
    return ChromaMedian{m.radius, true, m.limited, m.limit < 0 ? 0 : m.limit};
}

void smoothGrid(cPixelBlock* src, cPixelBlock* snap, cPixelBlock* dst, const EdgeRule& rule) {
    dst->copyTo(snap);
    // The grid only lines up with stored pixels at full resolution. The cell loops of one axis would
    // still run when the other axis is empty, so an empty rectangle skips them outright.
    const KERNEL::cRect& r = src->innerRect;
    if (src->sampling == 1 && r.x0 < r.x1 && r.y0 < r.y1) {
        rowPass(src, snap, dst, rule);
        dst->copyTo(snap);
        columnPass(src, snap, dst, rule);
        dst->copyTo(snap);
    }
    speckPass(snap, dst);
}

}  // namespace step1

void cStep1::Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) {
    if (src == nullptr || dst == nullptr) return;
    if (step_modes::Step1Copies(mode)) {
        src->copyTo(dst);
        return;
    }

    const ChromaMedian cm = step1::chooseMedian(*this);
    const bool grid = steps::reach::step1Setting(mode, *this).grid;
    const int64_t strength = mode == 3 ? 100 : edgeStrength;
    const EdgeRule rule{60 * strength, 300 * strength};
    if (steps::fast::step1Fast(src, dst, cm, grid ? &rule : nullptr, chromaFrame)) return;

    // Released however Process ends.
    BlockPtr w1 = workingCopy(src);
    BlockPtr w2 = workingCopy(src);
    if (cm.filter) {
        w1->medianFilter(cm.radius, 255, kChannelA, 8, w2.get());
        w1->medianFilter(cm.radius, 255, kChannelB, 8, w2.get());
    }
    mergePass(dst, w1.get(), w2.get(), cm);
    if (grid) step1::smoothGrid(src, w1.get(), dst, rule);
}
