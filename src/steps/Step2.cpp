#include "steps/Step2.h"

#include "kernel/Node.h"

cStep2::cStep2(void* user, KERNEL::cHost* host, void* stepValue, void*)
    : cStepComponent(host, stepValue), user(user) {}

void cStep2::BindNode(KERNEL::__cFilterComponent__* node) {
    // Own fields in their rows' order, then `mode`: this is their order in the settings text.
    for (const auto& row : kStep2Rows) node->BindSerialisedInt(&(this->*row.member));
    cStepComponent::BindNode(node);
}

void cStep2::GetBorder(int32_t& bx, int32_t& by) {
    const int32_t reach = mode == 108 ? kWideReach : kReach;
    bx = reach;
    by = reach;
}
