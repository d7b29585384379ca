// Host memory that fails at every single point of a run: the N-th handle allocation, buffer
// allocation or buffer lock, for every N a clean run reaches. Each such run must end with the
// out-of-memory code, give back every handle and buffer, and leave the host's image as it was.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/TestSupport.h"
#include "noctiva/host/Session.h"
#include "robustness/RobustnessSupport.h"

using namespace noctiva::host;

namespace {

struct RunCase {
    const char* name;
    int width, height, channels, depth;
    std::optional<std::string> par1;
};

struct Fault {
    const char* name;
    int RunOptions::*failAt;
    long RunResult::*count;
};

const Fault kFaults[] = {
    {"handle allocation", &RunOptions::failHandleAllocation, &RunResult::handleAllocations},
    {"buffer allocation", &RunOptions::failBufferAllocation, &RunResult::bufferAllocations},
    {"buffer lock", &RunOptions::failBufferLock, &RunResult::bufferLocks},
};

// Several tiles (they are 200 pixels with a margin of 50), so failures also hit later tiles.
const RunCase kRuns[] = {
    {"default", 260, 230, 3, 8, std::nullopt},
    {"every_step", 260, 230, 4, 16,
     robustness::settingsWith({{robustness::kStep1Mode, 4},
                               {robustness::kStep2Mode, 9},
                               {robustness::kStep3Mode, 2},
                               {robustness::kStep4Mode, 2}})},
};

class FaultSweep : public ::testing::TestWithParam<RunCase> {};

TEST_P(FaultSweep, EveryFailingAllocationAndLockEndsCleanly) {
    const RunCase& run = GetParam();
    const Image original = hosttest::patternImage(run.width, run.height, run.channels, run.depth, 7);
    RunOptions base;
    base.par1 = run.par1;
    base.failOnLeak = true;
    base.parentWindow = false;

    Image clean = original;
    const RunResult reference = runFilter(robustness::noctivaModule().entry(), clean, base);
    ASSERT_TRUE(reference.ok()) << reference.message();
    ASSERT_NE(clean, original) << "the run must process something for the sweep to mean anything";

    long casesRun = 0;
    for (const Fault& fault : kFaults) {
        const long total = reference.*fault.count;
        if (fault.count != &RunResult::bufferLocks) {
            EXPECT_GT(total, 0) << fault.name;
        }
        for (long n = 1; n <= total; ++n) {
            SCOPED_TRACE(std::string(fault.name) + " " + std::to_string(n) + " of " + std::to_string(total));
            RunOptions options = base;
            options.*fault.failAt = int(n);
            Image image = original;
            const RunResult result = runFilter(robustness::noctivaModule().entry(), image, options);
            ++casesRun;
            EXPECT_EQ(result.result, pi::memFullErr) << result.message();
            EXPECT_TRUE(result.hostError.empty()) << result.hostError;
            EXPECT_FALSE(result.leaks.any()) << result.leaks.describe();
            EXPECT_EQ(result.protocolWarnings, 0);
            EXPECT_TRUE(image == original) << "a failed run leaves the image untouched";
            if (::testing::Test::HasFailure()) return;  // one broken point is enough to read
        }
        // One past the last: nothing fails, and the run is the clean one.
        RunOptions options = base;
        options.*fault.failAt = int(total + 1);
        Image image = original;
        const RunResult result = runFilter(robustness::noctivaModule().entry(), image, options);
        EXPECT_TRUE(result.ok()) << fault.name << ": " << result.message();
        EXPECT_TRUE(image == clean) << fault.name;
    }
    RecordProperty("cases", std::to_string(casesRun));
    std::printf("[ sweep    ] %s: %ld handle allocations, %ld buffer allocations, %ld buffer locks, %ld failing runs\n",
                run.name, reference.handleAllocations, reference.bufferAllocations, reference.bufferLocks, casesRun);
}

INSTANTIATE_TEST_SUITE_P(Module, FaultSweep, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
