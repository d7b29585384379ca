#include "steps/Step3.h"

#include "kernel/Node.h"

cStep3::cStep3(void* user, KERNEL::cHost* host, void* stepValue, void*)
    : cStepComponent(host, stepValue), user(user) {}

void cStep3::BindNode(KERNEL::__cFilterComponent__* node) {
    // Own fields in their rows' order, then `mode`: this is their order in the settings text.
    for (const auto& row : kStep3Rows) node->BindSerialisedInt(&(this->*row.member));
    cStepComponent::BindNode(node);
}
