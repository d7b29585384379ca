// Shared pieces of the graph tests: small test pipes that count what they see.
#pragma once

#include <cstdint>

#include "kernel/Component.h"
#include "kernel/Node.h"
#include "support/WorkingImage.h"

namespace graphtest {

using Image = testsupport::WorkingImage;
using testsupport::widened;

// Counts front components alive, to prove the graph deletes what it was given.
inline int& liveComponents() {
    static int n = 0;
    return n;
}

// A pipe with a watched, serialised `mode` (0 = pass through) and a border; its Process records
// what it saw (no test looks at the pixels it would write).
class TestPipe : public KERNEL::cPipe {
public:
    explicit TestPipe(int32_t border = 0) : border(border) { ++liveComponents(); }
    ~TestPipe() override { --liveComponents(); }

    void BindNode(KERNEL::__cFilterComponent__* node) override { node->BindSerialisedInt(&mode); }
    void GetBorder(int32_t& bx, int32_t& by) override { bx = by = border; }
    void Reset() override { ++resets; }
    bool ProducesOutput() override { return mode != 0; }
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override {
        ++calls;
        seenSrcInner = src->innerRect;
        seenDstInner = dst->innerRect;
    }

    int32_t mode = 1;
    int32_t border;
    int calls = 0;
    int resets = 0;
    KERNEL::cRect seenSrcInner, seenDstInner;
};

}  // namespace graphtest
