#include "TiffStrips.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace noctiva::host::detail {

int tiffDeflateLevel(Compression compression) { return kTiffDeflateLevels.of(compression); }

OrderedWork::OrderedWork(unsigned threads, std::function<Worker()> makeWorker) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this, makeWorker] { run(makeWorker); });
}

OrderedWork::~OrderedWork() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    workCv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void OrderedWork::run(const std::function<Worker()>& makeWorker) {
    Worker worker;
    try {
        worker = makeWorker();
    } catch (const std::bad_alloc&) {
    }
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            workCv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
            if (stop_) return;
            job = todo_.front();
            todo_.pop_front();
        }
        bool ok = false;
        try {
            ok = worker && worker(*job);
        } catch (const std::bad_alloc&) {
        }
        {
            std::lock_guard lock(mutex_);
            job->done = true;
            job->failed = !ok;
        }
        doneCv_.notify_all();
    }
}

void OrderedWork::add(std::vector<std::uint8_t> in, std::vector<std::uint8_t> out) {
    auto job = std::make_unique<Job>();
    job->in = std::move(in);
    job->out = std::move(out);
    {
        std::lock_guard lock(mutex_);
        todo_.push_back(job.get());
        jobs_.push_back(std::move(job));
    }
    workCv_.notify_one();
}

std::size_t OrderedWork::inFlight() {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

bool OrderedWork::oldestDone() {
    std::lock_guard lock(mutex_);
    return !jobs_.empty() && jobs_.front()->done;
}

std::unique_ptr<OrderedWork::Job> OrderedWork::takeOldest() {
    std::unique_lock lock(mutex_);
    if (jobs_.empty()) return nullptr;
    doneCv_.wait(lock, [&] { return jobs_.front()->done; });
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

namespace {

// Applies `f` to each row of `rows` as samples of its type.
template <typename F>
void eachRow(std::vector<std::uint8_t>& rows, std::size_t rowBytes, int sampleBytes, F f) {
    for (std::size_t at = 0; at + rowBytes <= rows.size(); at += rowBytes) {
        if (sampleBytes == 2)
            f(reinterpret_cast<std::uint16_t*>(&rows[at]), rowBytes / 2);
        else
            f(&rows[at], rowBytes);
    }
}

}  // namespace

StripDeflater::StripDeflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, int level, unsigned threads,
                             Sink sink)
    : maxInFlight_(2 * std::size_t(std::max(1u, threads))),
      sink_(std::move(sink)),
      work_(threads, [=]() -> OrderedWork::Worker {
          std::shared_ptr<libdeflate_compressor> compressor(libdeflate_alloc_compressor(level),
                                                            libdeflate_free_compressor);
          if (!compressor) return nullptr;
          return [=](OrderedWork::Job& job) {
              eachRow(job.in, rowBytes, sampleBytes,
                      [&](auto* row, std::size_t samples) { horizontalDifferences(row, samples, pixelSamples); });
              job.out.resize(libdeflate_zlib_compress_bound(compressor.get(), job.in.size()));
              const std::size_t n = libdeflate_zlib_compress(compressor.get(), job.in.data(), job.in.size(),
                                                             job.out.data(), job.out.size());
              job.out.resize(n);
              return n != 0;
          };
      }) {}

void StripDeflater::add(std::vector<std::uint8_t> rows) {
    work_.add(std::move(rows));
    handOver(maxInFlight_);
}

// Hands over the finished strips at the front, waiting while more than `limit` are in flight.
void StripDeflater::handOver(std::size_t limit) {
    while (work_.inFlight() > limit || work_.oldestDone()) {
        std::unique_ptr<OrderedWork::Job> job = work_.takeOldest();
        if (job->failed) throw std::bad_alloc();
        sink_(next_++, job->out);
        spare_ = std::move(job->in);
    }
}

StripInflater::StripInflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, bool predicted, unsigned threads)
    : ahead_(2 * std::size_t(std::max(1u, threads))),
      work_(threads, [=]() -> OrderedWork::Worker {
          std::shared_ptr<libdeflate_decompressor> decompressor(libdeflate_alloc_decompressor(),
                                                                libdeflate_free_decompressor);
          if (!decompressor) return nullptr;
          return [=](OrderedWork::Job& job) {
              // Exactly the strip's rows, no fewer, and the stream must end there.
              std::size_t got = 0;
              if (libdeflate_zlib_decompress(decompressor.get(), job.in.data(), job.in.size(), job.out.data(),
                                             job.out.size(), &got) != LIBDEFLATE_SUCCESS ||
                  got != job.out.size())
                  return false;
              if (predicted)
                  eachRow(job.out, rowBytes, sampleBytes,
                          [&](auto* row, std::size_t samples) { horizontalSums(row, samples, pixelSamples); });
              return true;
          };
      }) {}

void StripInflater::add(std::vector<std::uint8_t> packed, std::size_t bytes) {
    std::vector<std::uint8_t> rows = std::move(spare_);
    rows.resize(bytes);
    work_.add(std::move(packed), std::move(rows));
}

bool StripInflater::take(std::vector<std::uint8_t>& rows) {
    std::unique_ptr<OrderedWork::Job> job = work_.takeOldest();
    if (!job) return false;
    std::swap(rows, job->out);
    spare_ = std::move(job->out);
    return !job->failed;
}

}  // namespace noctiva::host::detail
