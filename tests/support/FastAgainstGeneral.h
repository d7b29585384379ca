// Runs a piece of work on the general code and again on the fast paths, alone and on worker pools.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "kernel/WorkerPool.h"
#include "kernel/ops/FastPath.h"

namespace testsupport {

// `run(fast, pool)` once on the general code, then on the fast paths with each thread count (0: no
// pool at all); every result must be the general one's. `run` sets the fast-path scope itself, since
// some runs set it around part of their work only.
template <class Run>
void expectFastLikeGeneral(const Run& run, const std::string& what, std::initializer_list<int> threads = {0, 1, 2, 3, 7}) {
    const auto reference = run(false, static_cast<KERNEL::cWorkerPool*>(nullptr));
    for (int n : threads) {
        std::unique_ptr<KERNEL::cWorkerPool> pool;
        if (n > 0) pool = std::make_unique<KERNEL::cWorkerPool>(n);
        EXPECT_EQ(run(true, pool.get()), reference) << what << ", " << n << " threads";
    }
}

}  // namespace testsupport
