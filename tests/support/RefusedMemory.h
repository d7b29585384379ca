// Host memory refused at every single point of a run: the N-th handle allocation, buffer allocation
// or buffer lock, for every N a clean run reaches. Each such run must end with -108 (out of memory),
// give back every handle and buffer, report no protocol fault and leave the image as it was; failing
// one past the last must give the clean result. Shared by the robustness tests and the Windows check
// run under Wine, which has no test framework: every broken rule goes to `fail`.
#pragma once

#include <functional>
#include <string>

#include "noctiva/host/Module.h"
#include "noctiva/host/Session.h"

namespace testsupport {

struct MemoryPoints {
    long handleAllocations = 0, bufferAllocations = 0, bufferLocks = 0, failingRuns = 0;
};

// Returns how many points of each kind the clean run reached, and how many failing runs were made;
// stops at the first failing run `fail` is told about.
inline MemoryPoints refuseMemoryEverywhere(const noctiva::host::Module& module, const noctiva::host::Image& original,
                                           noctiva::host::RunOptions base,
                                           const std::function<void(const std::string&)>& fail) {
    using namespace noctiva::host;
    struct Fault {
        const char* name;
        int RunOptions::*failAt;
        long RunResult::*count;
    };
    const Fault faults[] = {
        {"handle allocation", &RunOptions::failHandleAllocation, &RunResult::handleAllocations},
        {"buffer allocation", &RunOptions::failBufferAllocation, &RunResult::bufferAllocations},
        {"buffer lock", &RunOptions::failBufferLock, &RunResult::bufferLocks},
    };
    base.failOnLeak = true;
    base.parentWindow = false;
    Image clean = original;
    const RunResult reference = runFilter(module, clean, base);
    MemoryPoints points{reference.handleAllocations, reference.bufferAllocations, reference.bufferLocks};
    if (!reference.ok()) return fail("the clean run failed: " + reference.message()), points;
    if (clean == original) return fail("the clean run changed nothing, so the sweep would prove nothing"), points;
    for (const Fault& fault : faults) {
        const long total = reference.*fault.count;
        if (total == 0 && fault.count != &RunResult::bufferLocks) fail(std::string("no ") + fault.name + " at all");
        for (long n = 1; n <= total + 1; ++n) {  // one past the last: nothing fails
            RunOptions options = base;
            options.*fault.failAt = int(n);
            Image image = original;
            const RunResult result = runFilter(module, image, options);
            const std::string where = std::string(fault.name) + " " + std::to_string(n) + " of " + std::to_string(total);
            std::string broken;
            if (n > total) {
                if (!result.ok()) broken += ", the run failed: " + result.message();
                if (!(image == clean)) broken += ", not the clean result";
            } else {
                ++points.failingRuns;
                if (result.result != pi::memFullErr) broken += ", result " + std::to_string(result.result) + ", not -108";
                if (!result.hostError.empty()) broken += ", " + result.hostError;
                if (result.leaks.any()) broken += ", " + result.leaks.describe();
                if (result.protocolWarnings != 0) broken += ", protocol warnings";
                if (!(image == original)) broken += ", the image was changed";
            }
            if (!broken.empty()) return fail(where + broken), points;  // one broken point is enough to read
        }
    }
    return points;
}

}  // namespace testsupport
