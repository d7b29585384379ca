#include "steps/Step2.h"

#include "kernel/Node.h"
#include "steps/Reach.h"

cStep2::cStep2(void* user, KERNEL::cHost* host, void* stepValue, void*)
    : cStepComponent(host, stepValue), user(user) {}

void cStep2::BindNode(KERNEL::__cFilterComponent__* node) {
    // Own fields in declaration order, then `mode`: this is their order in the settings text.
    node->BindSerialisedInt(&impulseLevel);
    node->BindSerialisedInt(&impulseFlatness);
    node->BindSerialisedInt(&lumaMedianRadius);
    node->BindSerialisedInt(&lumaMedianKeep);
    node->BindSerialisedInt(&rankPreset3);
    node->BindSerialisedInt(&smoothThreshold4);
    node->BindSerialisedInt(&smoothStrength4);
    node->BindSerialisedInt(&edgeLimit5);
    node->BindSerialisedInt(&lumaKeepPercent5);
    node->BindSerialisedInt(&rankPreset6);
    node->BindSerialisedInt(&colourTolerance7);
    node->BindSerialisedInt(&waveletStrength7);
    node->BindSerialisedInt(&referenceRed7);
    node->BindSerialisedInt(&referenceGreen7);
    node->BindSerialisedInt(&referenceBlue7);
    node->BindSerialisedInt(&preset9);
    cStepComponent::BindNode(node);
}

void cStep2::GetBorder(int32_t& bx, int32_t& by) {
    // What the mode reads, so that every pixel of a tile's core is made from pixels computed in
    // the tile (the five-level wavelet forms read 31 pixels out, the wide blur 40), plus the pixel
    // by which step 1's widest preset outreaches its own border.
    const int32_t reach = steps::reach::step2Border(mode, lumaMedianRadius, preset9);
    bx = reach;
    by = reach;
}
