#include "steps/Step4.h"

#include "kernel/Node.h"

cStep4::cStep4(void* user, KERNEL::cHost* host, void* stepValue, void*)
    : cStepComponent(host, stepValue), user(user) {}

void cStep4::BindNode(KERNEL::__cFilterComponent__* node) {
    // Own fields in their rows' order, then `mode`: this is their order in the settings text.
    for (const auto& row : kStep4Rows) node->BindSerialisedInt(&(this->*row.member));
    cStepComponent::BindNode(node);
}
