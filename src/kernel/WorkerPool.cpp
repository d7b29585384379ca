#include "kernel/WorkerPool.h"

#include "kernel/StageTimer.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NOCTIVA_PAUSE() _mm_pause()
#else
#define NOCTIVA_PAUSE() ((void)0)
#endif

namespace KERNEL {

namespace {
// How long a waiting thread spins before it blocks. A worker that blocks between two tiles misses
// the start of the next one (a wake-up here takes 5 us at best, often 20 to 400), and a tile of
// the fused path lasts 150 us; a worker that spins holds a core that the host's other threads, or
// another job, may want. Between sections the gap is usually the host's few microseconds per
// tile, within phases less than a grain; a longer wait means the other thread is not running, and
// then the core is better given back.
constexpr std::chrono::microseconds kSectionSpin{60};
constexpr std::chrono::microseconds kPhaseSpin{40};
// Sections of few large shares (a band of a tile each, a millisecond or more) miss those marks by
// more than a wake-up costs: a thread that has run its share then waits up to as long as that
// share took, since the others hold shares of the same size (or, for a worker, the calling thread
// its own before the next section). The waste is bounded by the work done, and capped.
constexpr std::chrono::microseconds kShareSpinCap{2000};
std::chrono::steady_clock::duration spinAfterShare(std::chrono::steady_clock::duration share,
                                                  std::chrono::steady_clock::duration floor) {
    return std::clamp<std::chrono::steady_clock::duration>(share, floor, kShareSpinCap);
}
// Pauses between two looks at the clock (a pause takes about 30 ns here, reading the clock as much).
constexpr int kPausesPerLook = 16;

// Unwinds the participants after another one failed.
struct cAborted {};

// Spins until ready() or the time is up; true if ready.
template <class F>
bool spinFor(const F& ready, std::chrono::steady_clock::duration budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int i = 0; i < kPausesPerLook; ++i) {
            if (ready()) return true;
            NOCTIVA_PAUSE();
        }
        if (std::chrono::steady_clock::now() >= end) return ready();
    }
}

int gHostThreads = 0;
}  // namespace

void cWorkerPool::SetHostThreads(int threads) { gHostThreads = std::clamp(threads, 0, 64); }

int cWorkerPool::DefaultThreads() {
    if (const char* env = std::getenv("NOCTIVA_THREADS"); env != nullptr && *env != '\0') {
        const long v = std::strtol(env, nullptr, 10);
        if (v >= 1) return int(std::min(v, 64L));
    }
    if (gHostThreads >= 1) return gHostThreads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : int(std::min(hw, 8u));
}

cWorkerPool::cWorkerPool(int threads) {
    threads = std::clamp(threads, 1, 64);
    workers.reserve(size_t(threads - 1));
    try {
        for (int i = 1; i < threads; ++i) workers.emplace_back([this, i] { workerLoop(i); });
    } catch (...) {
        // Fewer workers than asked is still a working pool.
    }
    spanWords = std::make_unique<cSpan[]>(size_t(kMaxPhases) * size_t(Threads()));
    timing::threads(Threads());
}

cWorkerPool::~cWorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping.store(true);
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
}

// The waiter counts itself a sleeper before its last look at ready(), the signaller changes the
// state before it looks for sleepers (both sequentially consistent): one of them sees the other.
template <class F>
void cWorkerPool::await(const F& ready, std::condition_variable& cv, Clock::duration spin) {
    if (spinFor(ready, spin)) return;
    std::unique_lock<std::mutex> lock(mutex);
    sleepers.fetch_add(1);
    cv.wait(lock, ready);
    sleepers.fetch_sub(1);
}

void cWorkerPool::signal(std::condition_variable& cv) {
    if (sleepers.load() == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    cv.notify_all();
}

int32_t cWorkerPool::claim(int phase, int32_t grain) {
    if (phase >= kMaxPhases) throw std::logic_error("worker pool: too many phases in one section");
    if (broken.load(std::memory_order_acquire)) throw cAborted{};
    return phases[phase].next.fetch_add(grain, std::memory_order_relaxed);
}

bool cWorkerPool::claimSpan(int phase, int part, int32_t count, int32_t grain, int32_t& begin, int32_t& end) {
    if (phase >= kMaxPhases) throw std::logic_error("worker pool: too many phases in one section");
    if (broken.load(std::memory_order_acquire)) throw cAborted{};
    const int spans = Threads();
    // Its own span first, then the others' in turn.
    for (int i = 0; i < spans; ++i) {
        const int s = (part + i) % spans;
        const int32_t first = int32_t(int64_t(count) * s / spans), last = int32_t(int64_t(count) * (s + 1) / spans);
        std::atomic<uint64_t>& taken = spanWords[size_t(phase) * size_t(spans) + size_t(s)].taken;
        uint64_t word = taken.load(std::memory_order_relaxed);
        for (;;) {
            const int32_t front = int32_t(word >> 32), back = int32_t(word & 0xffffffffu);
            const int32_t left = last - first - front - back;
            if (left <= 0) break;
            // No piece leaves less than a grain behind it.
            int32_t piece = std::max(grain, left / 2);
            if (left - piece < grain) piece = left;
            const bool own = i == 0;
            const uint64_t taking = own ? word + (uint64_t(uint32_t(piece)) << 32) : word + uint64_t(uint32_t(piece));
            if (taken.compare_exchange_weak(word, taking, std::memory_order_relaxed)) {
                begin = own ? first + front : last - back - piece;
                end = begin + piece;
                return true;
            }
        }
    }
    return false;
}

void cWorkerPool::complete(int phase, int32_t items, int32_t count, bool byWorker) {
    if (byWorker && !helped.load(std::memory_order_relaxed)) helped.store(true, std::memory_order_relaxed);
    if (phases[phase].done.fetch_add(items) + items == count) signal(phaseDone);
}

void cWorkerPool::awaitPhase(int phase, int32_t count) {
    auto finished = [&] { return phases[phase].done.load() >= count || broken.load(); };
    await(finished, phaseDone, kPhaseSpin);
    if (phases[phase].done.load(std::memory_order_acquire) < count) throw cAborted{};
}

void cWorkerPool::raise(std::atomic<int32_t>& counter, int32_t value) {
    counter.store(value);  // sequentially consistent, before the look for sleepers
    signal(progress);
}

void cWorkerPool::awaitAbove(const std::atomic<int32_t>& counter, int32_t mark) {
    await([&] { return counter.load() > mark || broken.load(); }, progress, kPhaseSpin);
    if (counter.load(std::memory_order_acquire) <= mark) throw cAborted{};
}

void cWorkerPool::runPart(int index) {
    try {
        cSection part(*this, index);
        (*job)(part);
    } catch (const cAborted&) {
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
        broken.store(true);
        phaseDone.notify_all();
        progress.notify_all();
    }
}

void cWorkerPool::workerLoop(int index) {
#if defined(__linux__)
    // A woken worker must not preempt the thread that woke it (the host's thread, which runs its
    // own share of the section): batch threads get no wake-up preference. Failure leaves the
    // default policy.
    sched_param param{};
    param.sched_priority = 0;
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
#endif
    uint32_t seen = 0;
    Clock::duration lastShare{};
    for (;;) {
        await([&] { return generationOf(section.load()) != seen || stopping.load(); }, wake,
              spinAfterShare(lastShare, kSectionSpin));
        if (stopping.load()) return;
        // Join the section seen, if still open: the word changes with every join, leave and close,
        // so a failed exchange looks again.
        uint64_t word = section.load(std::memory_order_acquire);
        seen = generationOf(word);
        bool joined = false;
        while (!joined && (word & kOpen) != 0 && generationOf(word) == seen)
            joined = section.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel);
        if (!joined) continue;
        const auto start = Clock::now();
        runPart(index);
        lastShare = Clock::now() - start;
        if (((section.fetch_sub(1) - 1) & kInside) == 0) signal(left);
    }
}

void cWorkerPool::parallelSection(const Section& fn) {
    for (cPhase& p : phases) {
        p.next.store(0, std::memory_order_relaxed);
        p.done.store(0, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < size_t(kMaxPhases) * size_t(Threads()); ++i)
        spanWords[i].taken.store(0, std::memory_order_relaxed);
    broken.store(false, std::memory_order_relaxed);
    helped.store(false, std::memory_order_relaxed);
    failure = nullptr;
    job = &fn;
    if (workers.empty()) {
        runPart(0);
    } else {
        timing::cStageClock whole(timing::kSections);
        timing::section();
        {
            // The last section is closed and empty: nobody else writes the word now.
            timing::cStageClock clock(timing::kPoolWake);
            const uint64_t next = uint64_t(generationOf(section.load(std::memory_order_relaxed)) + 1) << 32;
            section.store(next | kOpen);
            signal(wake);
        }
        const auto start = Clock::now();
        runPart(0);
        const Clock::duration share = Clock::now() - start;
        timing::cStageClock clock(timing::kPoolEnd);
        section.fetch_and(~kOpen);
        await([&] { return (section.load() & kInside) == 0; }, left, spinAfterShare(share, kPhaseSpin));
    }
    job = nullptr;
    std::exception_ptr error = failure;
    failure = nullptr;
    if (error) std::rethrow_exception(error);
}

void cWorkerPool::parallelFor(int32_t count, const Job& fn, int32_t grain) {
    if (count <= 0) return;
    parallelSection([&](cSection& s) { s.phase(count, grain, fn, false); });
}

void cWorkerPool::parallelSpans(int32_t count, const Job& fn, int32_t grain) {
    if (count <= 0) return;
    parallelSection([&](cSection& s) { s.spans(count, grain, fn, false); });
}

}  // namespace KERNEL
