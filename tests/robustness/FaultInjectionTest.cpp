// Host memory that fails at every single point of a run: the N-th handle allocation, buffer
// allocation or buffer lock, for every N a clean run reaches. Each such run must end with the
// out-of-memory code, give back every handle and buffer, and leave the host's image as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "host/TestSupport.h"
#include "noctiva/host/Session.h"
#include "support/NoctivaModule.h"
#include "support/RefusedMemory.h"

using namespace noctiva::host;

namespace {

struct RunCase {
    const char* name;
    int width, height, channels, depth;
    std::optional<std::string> par1;
};

// Several tiles (they are 200 pixels with a margin of 50), so failures also hit later tiles.
const RunCase kRuns[] = {
    {"default", 260, 230, 3, 8, std::nullopt},
    {"every_step", 260, 230, 4, 16,
     testsupport::settingsWith({{testsupport::kStep1Mode, 4},
                               {testsupport::kStep2Mode, 9},
                               {testsupport::kStep3Mode, 2},
                               {testsupport::kStep4Mode, 2}})},
};

class FaultSweep : public ::testing::TestWithParam<RunCase> {};

TEST_P(FaultSweep, EveryFailingAllocationAndLockEndsCleanly) {
    const RunCase& run = GetParam();
    RunOptions base;
    base.par1 = run.par1;
    const testsupport::MemoryPoints points =
        testsupport::refuseMemoryEverywhere(testsupport::noctivaModule(),
                                            hosttest::patternImage(run.width, run.height, run.channels, run.depth, 7), base,
                                            [](const std::string& broken) { ADD_FAILURE() << broken; });
    RecordProperty("cases", std::to_string(points.failingRuns));
    std::printf("[ sweep    ] %s: %ld handle allocations, %ld buffer allocations, %ld buffer locks, %ld failing runs\n",
                run.name, points.handleAllocations, points.bufferAllocations, points.bufferLocks, points.failingRuns);
}

INSTANTIATE_TEST_SUITE_P(Module, FaultSweep, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
