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
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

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
// Each pixel's running sums stay in registers: a sample does not wait for the store of the one
// before it, which costs several times the addition on a long row.
template <int N, typename T>
void horizontalSumsOf(T* row, std::size_t samples) {
    T sum[N];
    for (int c = 0; c < N; ++c) sum[c] = row[c];
    for (std::size_t i = N; i + N <= samples; i += N)
        for (int c = 0; c < N; ++c) row[i + std::size_t(c)] = sum[c] = T(sum[c] + row[i + std::size_t(c)]);
}
template <typename T>
void horizontalSums(T* row, std::size_t samples, int pixelSamples) {
    if (samples < std::size_t(pixelSamples)) return;
    switch (pixelSamples) {
        case 1: return horizontalSumsOf<1>(row, samples);
        case 2: return horizontalSumsOf<2>(row, samples);
        case 3: return horizontalSumsOf<3>(row, samples);
        case 4: return horizontalSumsOf<4>(row, samples);
        default:
            for (std::size_t i = std::size_t(pixelSamples); i < samples; ++i) row[i] = T(row[i] + row[i - pixelSamples]);
    }
}

// Buffers worked on by a few threads, taken back in the order they were added.
class OrderedWork {
public:
    struct Job {
        std::vector<std::uint8_t> in, out;
        bool done = false, failed = false;
        std::size_t want = 0;       // what `out` must hold at least, for workers that take a range
        const char* why = nullptr;  // a worker's reason for failing, when it knows one
    };
    // Each thread makes its worker once (it may hold state, such as a compressor); a worker fills
    // the job's `out` from its `in` (which it may change) and says whether it could.
    using Worker = std::function<bool(Job&)>;

    OrderedWork(unsigned threads, std::function<Worker()> makeWorker);
    ~OrderedWork();
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // `out` may be a buffer to fill (sized as the worker expects).
    void add(std::vector<std::uint8_t> in, std::vector<std::uint8_t> out = {}, std::size_t want = 0);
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

// What a strip or tile of rows may decode to: at least its rows, at most `most` (a last strip
// written as a whole one).
struct DecodedSize {
    std::size_t rows = 0, most = 0;
};

// A zlib stream inflated whole into `out` (room for `size.most`), its Adler-32 and end checked, the
// predictor undone on its rows. Null when it is good, else why not.
const char* inflateRows(void* decompressor, const std::vector<std::uint8_t>& packed, std::uint8_t* out,
                        DecodedSize size, std::size_t rowBytes, int pixelSamples, int sampleBytes, bool predicted);

// Checks an LZW strip's (or tile's) stored bytes, fed in pieces, without keeping what they decode
// to: the codes must reach the end code having decoded `size`. What follows the end is padding.
class LzwCheck {
public:
    explicit LzwCheck(DecodedSize size) : size_(size), lengths_(4096, 1) {}
    // False once the bytes are known bad or the stream has ended.
    bool feed(const std::uint8_t* bytes, std::size_t count);
    // Null when the strip is good, else why not.
    const char* finish();

private:
    bool settle(const char* why);

    DecodedSize size_;
    bool ended_ = false, oldStyle_ = false, started_ = false;
    const char* why_ = nullptr;
    std::uint64_t decoded_ = 0;
    std::uint64_t bits_ = 0;  // read and not yet taken as a code
    int held_ = 0, width_ = 9;
    int free_ = 258, previous_ = -1;
    std::vector<std::uint16_t> lengths_;  // how many bytes each code stands for
};

// A deflate strip (or tile) inflated a row at a time from stored bytes that `read` hands over in
// pieces, so a huge strip costs neither its rows nor its bytes in memory; the stream is read to its
// end and its Adler-32 checked (by zlib), as inflateRows does for a strip held whole.
class InflatedRows {
public:
    // Fills `to` with up to `most` of the next stored bytes; 0 when there are none.
    using Read = std::function<std::size_t(std::uint8_t* to, std::size_t most)>;
    InflatedRows(Read read, DecodedSize size, std::size_t rowBytes, int pixelSamples, int sampleBytes, bool predicted);
    ~InflatedRows();
    InflatedRows(const InflatedRows&) = delete;
    InflatedRows& operator=(const InflatedRows&) = delete;
    // The next row (predictor undone); null when good, else why the strip is broken.
    const char* next(std::uint8_t* row);
    // After the rows wanted: the rest of the stream, which must end by `size.most`.
    const char* finish();

private:
    // Inflates into `to`, at most `bytes`; `got` is what came. Null, or why the stream is broken.
    const char* inflateInto(std::uint8_t* to, std::size_t bytes, std::size_t& got);

    Read read_;
    DecodedSize size_;
    std::size_t rowBytes_;
    int pixelSamples_, sampleBytes_;
    bool predicted_, ended_ = false;
    std::uint64_t decoded_ = 0;
    z_stream zlib_{};
    std::vector<std::uint8_t> piece_, scratch_;
};

extern const char* const kNotInflated;

// Inflates strips (zlib streams, horizontally predicted or not) on worker threads, each to its
// rows (see inflateRows); a strip that does not is refused.
class StripInflater {
public:
    StripInflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, bool predicted, unsigned threads);
    // Strips to inflate ahead of the one asked for.
    std::size_t ahead() const { return ahead_; }
    void add(std::vector<std::uint8_t> packed, DecodedSize size);
    // The oldest strip's rows into `rows` (swapped: its old buffer serves a later strip; cut to
    // its rows); null when good, kNotInflated when it was not tried (its bytes could not be read,
    // or memory ran out), else why the strip is broken.
    const char* take(std::vector<std::uint8_t>& rows);
    std::size_t inFlight() { return work_.inFlight(); }

private:
    std::size_t ahead_;
    std::vector<std::uint8_t> spare_;
    OrderedWork work_;
};

}  // namespace noctiva::host::detail
