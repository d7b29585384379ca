// The module's worker pool: every index exactly once, parts bounded by the thread count, phases in
// order, exceptions carried back, and many short sections in a row (the tile loop's pattern)
// without loss or hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/WorkerPool.h"

using KERNEL::cWorkerPool;

// Grains hold at most `grain` items; spans' pieces at least `grain` unless a whole span is shorter,
// and no more than a span (count / threads, rounded up).
TEST(WorkerPool, CoversEveryIndexOnceWithPartsPerThread) {
    for (bool spans : {false, true})
        for (int threads : {1, 2, 3, 7}) {
            cWorkerPool pool(threads);
            for (int32_t grain : {1, 3, 8, 1000}) {
                for (int32_t count : {0, 1, 2, 5, 7, 8, 100, 1001}) {
                    std::vector<std::atomic<int>> hits(static_cast<size_t>(count));
                    std::atomic<int> badPart{0}, badRange{0};
                    const int32_t span = (count + threads - 1) / threads;
                    auto body = [&](int part, int32_t b, int32_t e) {
                        if (part < 0 || part >= threads) ++badPart;
                        const bool size = spans ? e - b <= span && (e - b >= grain || e - b >= count / threads)
                                                : e - b <= grain;
                        if (b < 0 || e > count || e <= b || !size) ++badRange;
                        for (int32_t i = b; i < e; ++i) ++hits[size_t(i)];
                    };
                    spans ? pool.parallelSpans(count, body, grain) : pool.parallelFor(count, body, grain);
                    const std::string what = std::string(spans ? "spans " : "grains ") + std::to_string(threads) +
                                             " threads, grain " + std::to_string(grain) + ", count " +
                                             std::to_string(count);
                    EXPECT_EQ(badPart.load(), 0) << what;
                    EXPECT_EQ(badRange.load(), 0) << what;
                    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(hits[size_t(i)].load(), 1) << what << ", item " << i;
                }
            }
        }
}

// A phase starts only after every grain of the one before it is done, whoever did them, over many
// sections in a row and for thread counts above the core count; a last phase that does not wait
// still has all its grains done when the section returns.
TEST(WorkerPool, PhasesRunInOrder) {
    for (int threads : {1, 2, 3, 7}) {
        cWorkerPool pool(threads);
        constexpr int32_t kCount = 40;
        std::atomic<int> wrong{0};
        for (int section = 0; section < 300; ++section) {
            std::vector<std::atomic<int>> stage(kCount);
            pool.parallelSection([&](cWorkerPool::cSection& s) {
                for (int phase = 1; phase <= 5; ++phase) {
                    auto body = [&](int, int32_t b, int32_t e) {
                        // Every item must have finished the previous phase.
                        for (int32_t i = 0; i < kCount; ++i)
                            if (stage[size_t(i)].load() < phase - 1) ++wrong;
                        for (int32_t i = b; i < e; ++i) stage[size_t(i)].store(phase);
                    };
                    // Grains and spans in turn, in one section.
                    phase % 2 == 1 ? s.phase(kCount, phase, body, phase < 5) : s.spans(kCount, phase, body);
                }
            });
            for (int32_t i = 0; i < kCount; ++i) ASSERT_EQ(stage[size_t(i)].load(), 5) << threads << " threads";
        }
        EXPECT_EQ(wrong.load(), 0) << threads << " threads";
    }
}

// A failing grain: the caller gets its exception after the section emptied, later phases never
// start, no grain runs twice, and the pool stays usable.
TEST(WorkerPool, AFailureEndsTheSectionAndReachesTheCaller) {
    for (int threads : {1, 2, 3}) {
        cWorkerPool pool(threads);
        std::vector<std::atomic<int>> hits(100);
        std::atomic<int> laterPhase{0};
        EXPECT_THROW(pool.parallelSection([&](cWorkerPool::cSection& s) {
            s.phase(100, 1, [&](int, int32_t b, int32_t) {
                ++hits[size_t(b)];
                if (b == 37) throw std::runtime_error("grain fails");
            });
            s.phase(10, 1, [&](int, int32_t, int32_t) { ++laterPhase; });
        }),
                     std::runtime_error);
        EXPECT_EQ(laterPhase.load(), 0);
        for (auto& h : hits) EXPECT_LE(h.load(), 1);
        std::atomic<int> n{0};
        pool.parallelFor(9, [&](int, int32_t b, int32_t e) { n += e - b; });
        EXPECT_EQ(n.load(), 9);
    }
}

// Helped() tells whether a worker did a grain of the last section: two grains that each wait for
// the other to start must be done by two threads.
TEST(WorkerPool, HelpedTellsWhetherAWorkerTookAGrain) {
    cWorkerPool alone(1);
    alone.parallelFor(10, [](int, int32_t, int32_t) {});
    EXPECT_FALSE(alone.Helped());

    cWorkerPool pool(2);
    std::atomic<int> started{0};
    std::atomic<bool> timedOut{false};
    pool.parallelFor(2, [&](int, int32_t, int32_t) {
        ++started;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (started.load() < 2)
            if (std::chrono::steady_clock::now() > end) {
                timedOut = true;
                return;
            }
    });
    ASSERT_FALSE(timedOut.load()) << "the worker never joined";
    EXPECT_TRUE(pool.Helped());
}

// Many short jobs in a row (the tile loop's pattern) lose nothing; then the waiting workers spin
// only briefly and block: once the sections stop, the process's CPU time hardly grows (workers
// spinning on would take a core each for the whole pause).
TEST(WorkerPool, ManyShortJobsThenIdleWorkersGiveTheirCoresBack) {
    cWorkerPool pool(3);
    std::atomic<long> sum{0};
    for (int job = 0; job < 2000; ++job)
        pool.parallelFor(6, [&](int, int32_t b, int32_t e) { sum += e - b; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::clock_t before = std::clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpuMs = 1000.0 * double(std::clock() - before) / CLOCKS_PER_SEC;
    EXPECT_LT(cpuMs, 60.0);
    EXPECT_EQ(sum.load(), 6L * 2000);
}

// A producer on the calling thread raises a count while the grains that consume its output wait
// for it, the grain walk's pattern: every consumer sees what was written before the raise, with
// several waiters at once and producers slow enough that they sleep; a failure releases waiters
// whose mark is never reached.
TEST(WorkerPool, ARaisedCountReleasesItsWaiters) {
    constexpr int32_t kItems = 24;
    for (int threads : {2, 3, 7}) {
        cWorkerPool pool(threads);
        for (int section = 0; section < 40; ++section) {
            std::vector<int> made(kItems, 0);
            std::atomic<int32_t> ready{0};
            std::atomic<int> wrong{0};
            const bool slow = section % 4 == 0;  // past the spin: waiters block
            pool.parallelSection([&](cWorkerPool::cSection& s) {
                if (s.part == 0)
                    for (int32_t i = 0; i < kItems; ++i) {
                        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
                        made[size_t(i)] = i + 1;
                        s.raise(ready, i + 1);
                    }
                s.phase(kItems, 1, [&](int, int32_t b, int32_t) {
                    s.awaitAbove(ready, b);
                    if (made[size_t(b)] != b + 1) ++wrong;
                }, false);
            });
            ASSERT_EQ(wrong.load(), 0) << threads << " threads, section " << section;
        }
        std::atomic<int32_t> never{0};
        EXPECT_THROW(pool.parallelSection([&](cWorkerPool::cSection& s) {
            s.phase(threads, 1, [&](int, int32_t b, int32_t) {
                if (b == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    throw std::runtime_error("producer failed");
                }
                s.awaitAbove(never, 0);
            });
        }), std::runtime_error);
    }
}
