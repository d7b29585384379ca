// Deflate-compressed TIFF strips on every core: each strip is predicted (horizontal differences)
// and compressed as a zlib stream of its own, as libtiff's codec would, so any reader takes it;
// and the same undone for reading.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "noctiva/host/ImageFile.h"

namespace noctiva::host::detail {

// The deflate level of a TIFF written with our compression setting.
int tiffDeflateLevel(Compression compression);

// Horizontal differences of a row in place, as the TIFF predictor stores them: each sample less
// the same sample of the pixel to its left. `T` is the sample type.
template <typename T>
void horizontalDifferences(T* row, std::size_t samples, int pixelSamples) {
    for (std::size_t i = samples; i-- > std::size_t(pixelSamples);) row[i] = T(row[i] - row[i - pixelSamples]);
}
template <typename T>
void horizontalSums(T* row, std::size_t samples, int pixelSamples) {
    for (std::size_t i = std::size_t(pixelSamples); i < samples; ++i) row[i] = T(row[i] + row[i - pixelSamples]);
}

// Buffers worked on by a few threads, taken back in the order they were added.
class OrderedWork {
public:
    struct Job {
        std::vector<std::uint8_t> in, out;
        bool done = false, failed = false;
    };
    // Each thread makes its worker once (it may hold state, such as a compressor); a worker fills
    // the job's `out` from its `in` (which it may change) and says whether it could.
    using Worker = std::function<bool(Job&)>;

    OrderedWork(unsigned threads, std::function<Worker()> makeWorker);
    ~OrderedWork();
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // `out` may be a buffer to fill (sized as the worker expects).
    void add(std::vector<std::uint8_t> in, std::vector<std::uint8_t> out = {});
    std::size_t inFlight();
    bool oldestDone();
    // The oldest job, once done (null when none is left).
    std::unique_ptr<Job> takeOldest();

private:
    void run(const std::function<Worker()>& makeWorker);

    std::mutex mutex_;
    std::condition_variable workCv_, doneCv_;
    std::deque<std::unique_ptr<Job>> jobs_;  // in the order added
    std::deque<Job*> todo_;
    bool stop_ = false;
    std::vector<std::thread> threads_;  // last: they start once the rest is set up
};

class StripDeflater {
public:
    // Gets each strip's compressed bytes, in strip order, on the thread that adds strips.
    using Sink = std::function<void(std::uint32_t strip, const std::vector<std::uint8_t>& packed)>;

    StripDeflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, int level, unsigned threads, Sink sink);

    // Takes the next strip (whole rows; predicted in place); hands the sink every strip finished
    // by now, and waits when too many are on their way. The sink's exceptions pass through.
    void add(std::vector<std::uint8_t> rows);
    // A buffer of a strip already handed over, for the next one (empty when there is none).
    std::vector<std::uint8_t> spare() { return std::move(spare_); }
    // Hands the sink every strip left.
    void finish() { handOver(0); }

private:
    void handOver(std::size_t limit);

    std::size_t maxInFlight_;
    Sink sink_;
    std::vector<std::uint8_t> spare_;
    std::uint32_t next_ = 0;
    OrderedWork work_;  // last: its threads end before the rest goes
};

// Inflates strips (zlib streams, horizontally predicted or not) on worker threads, each to
// exactly `bytes` of rows; a strip that does not is refused.
class StripInflater {
public:
    StripInflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, bool predicted, unsigned threads);
    // Strips to inflate ahead of the one asked for.
    std::size_t ahead() const { return ahead_; }
    void add(std::vector<std::uint8_t> packed, std::size_t bytes);
    // The oldest strip's rows into `rows` (swapped: its old buffer serves a later strip); false
    // when the strip was broken.
    bool take(std::vector<std::uint8_t>& rows);
    std::size_t inFlight() { return work_.inFlight(); }

private:
    std::size_t ahead_;
    std::vector<std::uint8_t> spare_;
    OrderedWork work_;
};

}  // namespace noctiva::host::detail
