// The grain modes draw from rand() per pixel in a fixed order; the fast paths and the worker pool
// must leave that order alone: with the same seed, the step's output and the generator's state
// afterwards are those of the reference at every thread count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"
#include "steps/Step3.h"
#include "steps/Step4.h"
#include "steps/StepTestSupport.h"

using namespace steptest;

namespace {

class GrainOrder : public StepTest {
protected:
    // Output samples and the next draw after the step, from the same seed.
    std::pair<std::vector<int32_t>, int> runOnce(KERNEL::cPipe& step, bool fast, KERNEL::cWorkerPool* pool) {
        Image img(61, 47, 3, 5);
        img.fillRandom(17);
        auto src = img.block({3, 64, 5, 52}, {4, 60, 7, 50});
        KERNEL::ops::cFastPathScope scope(fast, pool);
        std::srand(12345);
        auto dst = runStep(step, src.get());
        const int next = std::rand();
        std::vector<int32_t> out;
        for (int32_t r = 0; r < dst->storedRows(); ++r)
            for (int32_t c = 0; c < dst->storedColumns(); ++c)
                for (int32_t v : storedPixel(*dst, c, r)) out.push_back(v);
        return {out, next};
    }
    void expectSameDraws(KERNEL::cPipe& step, const std::string& what) {
        const auto reference = runOnce(step, false, nullptr);
        for (int threads : {1, 2, 3, 7}) {
            KERNEL::cWorkerPool pool(threads);
            const auto fast = runOnce(step, true, &pool);
            EXPECT_EQ(fast.first, reference.first) << what << ", " << threads << " threads";
            EXPECT_EQ(fast.second, reference.second) << what << ": draws taken, " << threads << " threads";
        }
    }
};

TEST_F(GrainOrder, StepsThreeAndFourDrawInTheReferenceOrder) {
    for (int selector : {0, 1, 2, 3}) {
        cStep3 step{nullptr, &host, nullptr, nullptr};
        step.mode = 5;
        step.toneSelector = selector;
        expectSameDraws(step, "step 3 mode 5 selector " + std::to_string(selector));
    }
    for (int mode : {4, 5})
        for (int selector : {0, 1, 2}) {
            cStep4 step{nullptr, &host, nullptr, nullptr};
            step.mode = mode;
            step.toneSelector4 = selector;
            step.blackPoint5 = 4;
            step.whitePoint5 = 96;
            step.toneRed5 = 65;
            expectSameDraws(step, "step 4 mode " + std::to_string(mode) + " selector " + std::to_string(selector));
        }
}

}  // namespace
