#include "steps/Step1.h"

#include "kernel/Node.h"
#include "steps/Reach.h"

cStep1::cStep1(void* user, KERNEL::cHost* host, void* stepValue, void*)
    : cStepComponent(host, stepValue), user(user) {}

void cStep1::BindNode(KERNEL::__cFilterComponent__* node) {
    // Own fields in their rows' order, then `mode`: this is their order in the settings text.
    for (const auto& row : kStep1Rows) node->BindSerialisedInt(&(this->*row.member));
    cStepComponent::BindNode(node);
}

void cStep1::GetBorder(int32_t& bx, int32_t& by) {
    bx = steps::reach::kStep1Border;
    by = steps::reach::kStep1Border;
}
