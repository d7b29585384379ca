// A small pool of worker threads owned by the module for the duration of a run. The host calls us
// from one thread; a parallel section runs on that thread and on every worker that wakes in time,
// and returns when its work is done and no worker is left inside, so no pixel work outlives the
// call that started it.
//
// Work is claimed in grains: the calling thread alone can finish a section, so a worker that the
// machine does not schedule delays nothing but the grain it holds (no barrier waits for a thread
// that has not started).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace KERNEL {

class cWorkerPool {
public:
    // `threads` counts the calling thread: 1 runs everything inline and starts no worker.
    explicit cWorkerPool(int threads);
    ~cWorkerPool();
    cWorkerPool(const cWorkerPool&) = delete;
    cWorkerPool& operator=(const cWorkerPool&) = delete;

    int Threads() const { return int(workers.size()) + 1; }

    static constexpr int kMaxPhases = 8;

    // One thread's view of a parallel section.
    class cSection {
    public:
        const int part;  // 0 is the calling thread; < Threads(), so it can index per-thread scratch

        // The section's next phase (every participant calls the same phases in the same order,
        // with the same count and grain): calls body(part, begin, end) on the grains of
        // [0, count) this thread claims, then waits until every grain of the phase is done.
        // The section's last phase need not wait (`wait` false): the section ends when every
        // participant has left, so after every grain.
        template <class F>
        void phase(int32_t count, int32_t grain, const F& body, bool wait = true) {
            const int k = next++;
            const int32_t g = grain < 1 ? 1 : grain;
            for (;;) {
                const int32_t b = pool.claim(k, g);
                if (b >= count) break;
                const int32_t e = count - b < g ? count : b + g;
                body(part, b, e);
                pool.complete(k, e - b, count, part != 0);
            }
            if (wait) pool.awaitPhase(k, count);
        }

        // The same over one contiguous span of [0, count) per thread of the pool: each participant
        // takes pieces from the front of its own span, then from the back of the others' once its
        // own is taken, each piece half of what is left there and no less than `grain`. Few pieces,
        // each a run of neighbouring items on one thread: for bodies that pay to start a piece (a
        // window's first rows) or whose items a later phase reads again on the same thread.
        template <class F>
        void spans(int32_t count, int32_t grain, const F& body, bool wait = true) {
            const int k = next++;
            const int32_t g = grain < 1 ? 1 : grain;
            int32_t b = 0, e = 0;
            while (pool.claimSpan(k, part, count, g, b, e)) {
                body(part, b, e);
                pool.complete(k, e - b, count, part != 0);
            }
            if (wait) pool.awaitPhase(k, count);
        }

        // A count one participant raises while others wait for it to pass a mark (a producer
        // running ahead of the grains that consume its output). Built on the pool's own wait:
        // std::atomic::wait loses wake-ups with several waiters on some runtimes (mingw's).
        void raise(std::atomic<int32_t>& counter, int32_t value) { pool.raise(counter, value); }
        // Returns once counter > mark; leaves the section if another participant failed.
        void awaitAbove(const std::atomic<int32_t>& counter, int32_t mark) { pool.awaitAbove(counter, mark); }

    private:
        friend class cWorkerPool;
        cSection(cWorkerPool& pool, int part) : part(part), pool(pool) {}
        cWorkerPool& pool;
        int next = 0;
    };

    // Runs fn on the calling thread and on the workers that join. An exception in any participant
    // is rethrown here once the section has emptied; the others leave at their next grain.
    using Section = std::function<void(cSection&)>;
    void parallelSection(const Section& fn);

    // One phase: fn(part, begin, end) over grains of [0, count).
    using Job = std::function<void(int, int32_t, int32_t)>;
    void parallelFor(int32_t count, const Job& fn, int32_t grain = 1);
    // The same over spans (cSection::spans): pieces of at least `grain`.
    void parallelSpans(int32_t count, const Job& fn, int32_t grain = 1);

    // Whether a worker did a grain of the last section: a caller whose way of sharing costs extra
    // work when the calling thread is left alone (no core free for a worker) can choose by it.
    bool Helped() const { return helped.load(std::memory_order_relaxed); }

    // NOCTIVA_THREADS if set (1 .. 64), else what the host asked for the run (SetHostThreads), else
    // the machine's hardware threads (at most 8).
    static int DefaultThreads();
    // The threads the host asks for from now on (0: none asked); the filter sets it when a run starts.
    static void SetHostThreads(int threads);

private:
    using Clock = std::chrono::steady_clock;

    void workerLoop(int index);
    void runPart(int index);
    int32_t claim(int phase, int32_t grain);
    bool claimSpan(int phase, int part, int32_t count, int32_t grain, int32_t& begin, int32_t& end);
    void complete(int phase, int32_t items, int32_t count, bool byWorker);
    void awaitPhase(int phase, int32_t count);
    void raise(std::atomic<int32_t>& counter, int32_t value);
    void awaitAbove(const std::atomic<int32_t>& counter, int32_t mark);
    // Spins up to `spin` for ready(), then blocks on cv until a signal finds it ready.
    template <class F>
    void await(const F& ready, std::condition_variable& cv, Clock::duration spin);
    // Wakes cv's waiters, if any thread blocks in await (no system call otherwise).
    void signal(std::condition_variable& cv);

    // The section word: generation (high 32 bits), open flag, workers inside (low 31 bits).
    // One word, so that a worker joins exactly the section it saw posted, without the mutex.
    static constexpr uint64_t kOpen = uint64_t(1) << 31;
    static constexpr uint64_t kInside = kOpen - 1;
    static uint32_t generationOf(uint64_t word) { return uint32_t(word >> 32); }

    struct alignas(64) cPhase {
        std::atomic<int32_t> next{0};
        std::atomic<int32_t> done{0};
    };

    std::vector<std::thread> workers;
    // Polled by every waiting worker: a line of its own, apart from the phase counters.
    alignas(64) std::atomic<uint64_t> section{0};
    std::atomic<bool> stopping{false};
    alignas(64) std::atomic<bool> broken{false};
    std::atomic<bool> helped{true};  // until the first section: worth a try
    // Threads blocked, or about to block, in await: a signal with none skips the mutex.
    std::atomic<int> sleepers{0};
    std::mutex mutex;
    std::condition_variable wake;       // workers: a new section or stop
    std::condition_variable left;       // caller: the last participant left
    std::condition_variable phaseDone;  // participants waiting for a phase's last grain
    std::condition_variable progress;   // participants waiting for a raised count
    const Section* job = nullptr;
    cPhase phases[kMaxPhases];
    // Per phase and thread of the pool: items taken from the span's front (high 32 bits) and back.
    struct alignas(64) cSpan {
        std::atomic<uint64_t> taken{0};
    };
    std::unique_ptr<cSpan[]> spanWords;
    std::exception_ptr failure;
};

}  // namespace KERNEL
