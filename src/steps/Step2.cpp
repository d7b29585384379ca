#include "steps/Step2.h"

#include "kernel/Node.h"
#include "steps/Reach.h"

cStep2::cStep2(void* user, KERNEL::cHost* host, void* stepValue, void*)
    : cStepComponent(host, stepValue), user(user) {}

void cStep2::BindNode(KERNEL::__cFilterComponent__* node) {
    // Own fields in their rows' order, then `mode`: this is their order in the settings text.
    for (const auto& row : kStep2Rows) node->BindSerialisedInt(&(this->*row.member));
    cStepComponent::BindNode(node);
}

void cStep2::GetBorder(int32_t& bx, int32_t& by) {
    // What the mode reads, so that every pixel of a tile's core is made from pixels computed in
    // the tile (the five-level wavelet forms read 31 pixels out, the wide blur 40), plus the pixel
    // by which step 1's widest preset outreaches its own border.
    const int32_t reach = steps::reach::step2Border(mode, *this);
    bx = reach;
    by = reach;
}
