// Deflate-compressed TIFF strips on every core: each strip is predicted (horizontal differences)
// and compressed as a zlib stream of its own, as libtiff's codec would, so any reader takes it.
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

namespace noctiva::host::detail {

// libdeflate's level for our compression setting (0 default, 1 fast, 2 small).
int tiffDeflateLevel(int setting);

// Horizontal differences of a row in place, as the TIFF predictor stores them: each sample less
// the same sample of the pixel to its left. `T` is the sample type.
template <typename T>
void horizontalDifferences(T* row, std::size_t samples, int pixelSamples) {
    for (std::size_t i = samples; i-- > std::size_t(pixelSamples);) row[i] = T(row[i] - row[i - pixelSamples]);
}

class StripDeflater {
public:
    // Gets each strip's compressed bytes, in strip order, on the thread that adds strips.
    using Sink = std::function<void(std::uint32_t strip, const std::vector<std::uint8_t>& packed)>;

    StripDeflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, int level, unsigned threads, Sink sink);
    ~StripDeflater();
    StripDeflater(const StripDeflater&) = delete;
    StripDeflater& operator=(const StripDeflater&) = delete;

    // Takes the next strip (whole rows); hands the sink every strip finished by now, and waits
    // when too many are on their way. The sink's exceptions pass through.
    void add(std::vector<std::uint8_t> rows);
    // A buffer of a strip already handed over, for the next one (empty when there is none).
    std::vector<std::uint8_t> spare();
    // Hands the sink every strip left.
    void finish();

private:
    struct Job {
        std::vector<std::uint8_t> rows, packed;
        bool done = false, failed = false;
    };
    void work();
    void handOver(std::size_t limit);

    std::size_t rowBytes_;
    int pixelSamples_, sampleBytes_, level_;
    std::size_t maxInFlight_;
    Sink sink_;
    std::mutex mutex_;
    std::condition_variable workCv_, doneCv_;
    std::deque<std::unique_ptr<Job>> jobs_;  // in strip order, from strip `next_`
    std::deque<Job*> todo_;
    std::vector<std::uint8_t> spare_;
    std::uint32_t next_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;  // last: they start once the rest is set up
};

}  // namespace noctiva::host::detail
