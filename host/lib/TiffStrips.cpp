#include "TiffStrips.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace noctiva::host::detail {

int tiffDeflateLevel(int setting) {
    switch (setting) {
        case 1: return 1;
        case 2: return 9;
        default: return 6;  // zlib's default, what libtiff writes unless told otherwise
    }
}

StripDeflater::StripDeflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, int level, unsigned threads,
                             Sink sink)
    : rowBytes_(rowBytes),
      pixelSamples_(pixelSamples),
      sampleBytes_(sampleBytes),
      level_(level),
      maxInFlight_(2 * std::size_t(std::max(1u, threads))),
      sink_(std::move(sink)) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this] { work(); });
}

StripDeflater::~StripDeflater() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    workCv_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void StripDeflater::work() {
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
        libdeflate_alloc_compressor(level_), libdeflate_free_compressor);
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            workCv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
            if (stop_) return;
            job = todo_.front();
            todo_.pop_front();
        }
        bool ok = compressor != nullptr;
        if (ok) {
            std::uint8_t* rows = job->rows.data();
            const std::size_t count = job->rows.size() / rowBytes_;
            for (std::size_t r = 0; r < count; ++r, rows += rowBytes_) {
                if (sampleBytes_ == 2)
                    horizontalDifferences(reinterpret_cast<std::uint16_t*>(rows), rowBytes_ / 2, pixelSamples_);
                else
                    horizontalDifferences(rows, rowBytes_, pixelSamples_);
            }
            try {
                job->packed.resize(libdeflate_zlib_compress_bound(compressor.get(), job->rows.size()));
                const std::size_t n = libdeflate_zlib_compress(compressor.get(), job->rows.data(), job->rows.size(),
                                                               job->packed.data(), job->packed.size());
                ok = n != 0;
                job->packed.resize(n);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
        {
            std::lock_guard lock(mutex_);
            job->done = true;
            job->failed = !ok;
        }
        doneCv_.notify_all();
    }
}

void StripDeflater::add(std::vector<std::uint8_t> rows) {
    auto job = std::make_unique<Job>();
    job->rows = std::move(rows);
    {
        std::lock_guard lock(mutex_);
        todo_.push_back(job.get());
        jobs_.push_back(std::move(job));
    }
    workCv_.notify_one();
    handOver(maxInFlight_);
}

std::vector<std::uint8_t> StripDeflater::spare() { return std::move(spare_); }

void StripDeflater::finish() { handOver(0); }

// Hands over the finished strips at the front, waiting while more than `limit` are in flight.
void StripDeflater::handOver(std::size_t limit) {
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            if (jobs_.empty() || (jobs_.size() <= limit && !jobs_.front()->done)) return;
            doneCv_.wait(lock, [&] { return jobs_.front()->done; });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        if (job->failed) throw std::bad_alloc();
        sink_(next_++, job->packed);
        spare_ = std::move(job->rows);
    }
}

}  // namespace noctiva::host::detail
