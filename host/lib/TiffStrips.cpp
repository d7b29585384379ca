#include "TiffStrips.h"

#include <libdeflate.h>

#include <algorithm>
#include <new>

namespace noctiva::host::detail {

int tiffDeflateLevel(Compression compression) { return kTiffDeflateLevels.of(compression); }

OrderedWork::OrderedWork(unsigned threads, std::function<Worker()> makeWorker) {
    // At least one thread is started even when `threads` is 0, so added jobs always get done; each
    // thread holds its own copy of makeWorker.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this, makeWorker] { run(makeWorker); });
}

OrderedWork::~OrderedWork() {
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under the lock so a waiting thread cannot miss it between its check and its
        // wait. Threads stop at their next wait even with jobs still queued, and join waits for
        // any job in progress.
        stop_ = true;
    }
    workCv_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void OrderedWork::run(const std::function<Worker()>& makeWorker) {
    Worker worker;
    try {
        // Running out of memory here leaves the worker empty: the thread still takes jobs and
        // marks each one failed, so takeOldest never waits forever on them.
        worker = makeWorker();
    } catch (const std::bad_alloc&) {
    }
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            workCv_.wait(lock, [&] { return stop_ || !todo_.empty(); });
            if (stop_) return;
            // The job stays owned by jobs_ until takeOldest removes it, and that happens only once
            // it is done, so this raw pointer stays valid while the worker uses it.
            job = todo_.front();
            todo_.pop_front();
        }
        bool ok = false;
        try {
            // An empty worker and a bad_alloc thrown inside the worker both count as failure.
            ok = worker && worker(*job);
        } catch (const std::bad_alloc&) {
        }
        {
            std::lock_guard lock(mutex_);
            // done and failed change under the lock that takeOldest's wait predicate reads;
            // notify_all wakes it for any finished job, and it rechecks only the front one.
            job->done = true;
            job->failed = !ok;
        }
        doneCv_.notify_all();
    }
}

void OrderedWork::add(std::vector<std::uint8_t> in, std::vector<std::uint8_t> out, std::size_t want) {
    auto job = std::make_unique<Job>();
    job->in = std::move(in);
    job->out = std::move(out);
    job->want = want;
    {
        std::lock_guard lock(mutex_);
        todo_.push_back(job.get());
        jobs_.push_back(std::move(job));
    }
    workCv_.notify_one();
}

std::size_t OrderedWork::inFlight() {
    std::lock_guard lock(mutex_);
    // Counts jobs added and not yet taken back, whether finished or not.
    return jobs_.size();
}

bool OrderedWork::oldestDone() {
    std::lock_guard lock(mutex_);
    return !jobs_.empty() && jobs_.front()->done;
}

std::unique_ptr<OrderedWork::Job> OrderedWork::takeOldest() {
    std::unique_lock lock(mutex_);
    if (jobs_.empty()) return nullptr;
    // Waits for the front job only: a later job that finished first stays queued until every job
    // before it is taken.
    doneCv_.wait(lock, [&] { return jobs_.front()->done; });
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
}

namespace {

// Applies `f` to each row of `rows` as samples of its type.
template <typename F>
void eachRow(std::uint8_t* rows, std::size_t bytes, std::size_t rowBytes, int sampleBytes, F f) {
    // Only whole rows are touched; a trailing piece shorter than rowBytes is left as it is. 16-bit
    // rows are passed as rowBytes/2 samples.
    for (std::size_t at = 0; at + rowBytes <= bytes; at += rowBytes) {
        if (sampleBytes == 2)
            f(reinterpret_cast<std::uint16_t*>(&rows[at]), rowBytes / 2);
        else
            f(&rows[at], rowBytes);
    }
}

}  // namespace

// Up to twice as many strips as threads may be queued before add blocks, so workers have a next
// strip ready while the sink writes.
StripDeflater::StripDeflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, int level, unsigned threads,
                             Sink sink)
    : maxInFlight_(2 * std::size_t(std::max(1u, threads))),
      sink_(std::move(sink)),
      work_(threads, [=]() -> OrderedWork::Worker {
          // Each thread owns one compressor for its life, freed with its worker; a failed
          // allocation returns an empty worker, so that thread's jobs fail.
          std::shared_ptr<libdeflate_compressor> compressor(libdeflate_alloc_compressor(level),
                                                            libdeflate_free_compressor);
          if (!compressor) return nullptr;
          return [=](OrderedWork::Job& job) {
              // Prediction is done in place on `in`, so the buffer later returned by spare() holds
              // differences, not the caller's rows.
              eachRow(job.in.data(), job.in.size(), rowBytes, sampleBytes,
                      [&](auto* row, std::size_t samples) { horizontalDifferences(row, samples, pixelSamples); });
              // Sizing `out` to the compression bound lets one call compress the whole strip; a
              // return of 0 means it did not fit and is reported as failure.
              job.out.resize(libdeflate_zlib_compress_bound(compressor.get(), job.in.size()));
              const std::size_t n = libdeflate_zlib_compress(compressor.get(), job.in.data(), job.in.size(),
                                                             job.out.data(), job.out.size());
              job.out.resize(n);
              return n != 0;
          };
      }) {}

void StripDeflater::add(std::vector<std::uint8_t> rows) {
    work_.add(std::move(rows));
    // Hands over strips already done, and blocks on the oldest while more than maxInFlight_ are
    // queued.
    handOver(maxInFlight_);
}

// Hands over the finished strips at the front, waiting while more than `limit` are in flight.
void StripDeflater::handOver(std::size_t limit) {
    // With limit 0, from finish, this drains every job; otherwise it takes each finished front job
    // and waits only while over the limit.
    while (work_.inFlight() > limit || work_.oldestDone()) {
        std::unique_ptr<OrderedWork::Job> job = work_.takeOldest();
        // Any failed strip, whether from allocation or compression, is raised as bad_alloc on the
        // adding thread.
        if (job->failed) throw std::bad_alloc();
        sink_(next_++, job->out);
        // The strip's input buffer is kept for spare(), so the caller can reuse its allocation.
        spare_ = std::move(job->in);
    }
}

const char* const kNotInflated = "not inflated";

namespace {
constexpr const char* kShort = "decodes to fewer bytes than its rows";
constexpr const char* kLong = "decodes to more bytes than its rows";
constexpr const char* kDamaged = "is damaged (its data or its checksum is wrong)";
constexpr const char* kUnended = "stops before the end of its stream";
}  // namespace

const char* inflateRows(void* decompressor, const std::vector<std::uint8_t>& packed, std::uint8_t* out,
                        DecodedSize size, std::size_t rowBytes, int pixelSamples, int sampleBytes, bool predicted) {
    std::size_t got = 0;
    // libdeflate reads the whole stream: every block, then the Adler-32 of what came out.
    switch (libdeflate_zlib_decompress(static_cast<libdeflate_decompressor*>(decompressor), packed.data(),
                                       packed.size(), out, size.most, &got)) {
        case LIBDEFLATE_SUCCESS: break;
        // The stream produced more than size.most can hold, e.g. rows=1000, most=1200 and 1300
        // bytes of data.
        case LIBDEFLATE_INSUFFICIENT_SPACE: return kLong;
        // An empty input is reported as too short rather than damaged.
        default: return packed.empty() ? kShort : kDamaged;
    }
    if (got < size.rows) return kShort;
    // Any length from size.rows to size.most is accepted; the predictor is undone only on the
    // first size.rows bytes.
    if (predicted)
        eachRow(out, size.rows, rowBytes, sampleBytes,
                [&](auto* row, std::size_t samples) { horizontalSums(row, samples, pixelSamples); });
    return nullptr;
}

InflatedRows::InflatedRows(Read read, DecodedSize size, std::size_t rowBytes, int pixelSamples, int sampleBytes,
                           bool predicted)
    : read_(std::move(read)),
      size_(size),
      rowBytes_(rowBytes),
      pixelSamples_(pixelSamples),
      sampleBytes_(sampleBytes),
      predicted_(predicted),
      piece_(std::size_t(1) << 20) {
    // piece_ is a 1 MiB read buffer; zlib_ starts zeroed, so inflateInit uses zlib's default
    // allocators and expects a zlib header.
    if (inflateInit(&zlib_) != Z_OK) throw std::bad_alloc();
}

InflatedRows::~InflatedRows() { inflateEnd(&zlib_); }

const char* InflatedRows::inflateInto(std::uint8_t* to, std::size_t bytes, std::size_t& got) {
    zlib_.next_out = to;
    zlib_.avail_out = uInt(bytes);
    // Refills the input from read_ whenever zlib has consumed it; a read of 0 stops early, leaving
    // got below bytes for the caller to judge.
    while (zlib_.avail_out > 0 && !ended_) {
        if (zlib_.avail_in == 0) {
            const std::size_t n = read_(piece_.data(), piece_.size());
            if (n == 0) break;
            zlib_.next_in = piece_.data();
            zlib_.avail_in = uInt(n);
        }
        // zlib checks the Adler-32 when it reaches the stream's end.
        const int status = inflate(&zlib_, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            ended_ = true;
        else if (status != Z_OK && status != Z_BUF_ERROR)
            return kDamaged;
    }
    // decoded_ counts every byte inflated so far, across both next and finish.
    got = bytes - zlib_.avail_out;
    decoded_ += got;
    return nullptr;
}

const char* InflatedRows::next(std::uint8_t* row) {
    std::size_t got = 0;
    if (const char* why = inflateInto(row, rowBytes_, got)) return why;
    // A row cut short by the end of input or of the stream is reported as too short.
    if (got < rowBytes_) return kShort;
    if (predicted_) {
        if (sampleBytes_ == 2)
            horizontalSums(reinterpret_cast<std::uint16_t*>(row), rowBytes_ / 2, pixelSamples_);
        else
            horizontalSums(row, rowBytes_, pixelSamples_);
    }
    return nullptr;
}

const char* InflatedRows::finish() {
    // finish must follow the rows: fewer than size.rows decoded so far is too short.
    if (decoded_ < size_.rows) return kShort;
    scratch_.resize(std::size_t(64) << 10);
    while (!ended_) {
        // One byte of room past the most a strip may hold shows a stream that goes on.
        std::size_t got = 0;
        // Example: most=1200, decoded_=1000 gives room=min(65536, 201)=201; if all 201 come,
        // decoded_ is 1201 and the strip is too long; if fewer come without the stream ending, the
        // input ran out.
        const std::size_t room = std::size_t(std::min<std::uint64_t>(scratch_.size(), size_.most + 1 - decoded_));
        if (const char* why = inflateInto(scratch_.data(), room, got)) return why;
        if (decoded_ > size_.most) return kLong;
        if (got < room && !ended_) return kUnended;
    }
    return nullptr;
}

bool LzwCheck::settle(const char* why) {
    // Every settled result ends the check: later feed calls return false at once and finish
    // returns why_.
    ended_ = true;
    why_ = why;
    return false;
}

// TIFF's LZW: codes of 9 to 12 bits, 256 clears the table, 257 ends the strip. Only the length
// each code stands for is followed, which is all the check needs.
bool LzwCheck::feed(const std::uint8_t* bytes, std::size_t count) {
    if (ended_) return false;
    constexpr int kClear = 256, kEnd = 257, kFirstFree = 258, kCodes = 4096;
    if (!started_ && count > 0) {
        // The old, LSB-first form starts with a zero byte and a set low bit (libtiff's test).
        oldStyle_ = count >= 2 && bytes[0] == 0 && (bytes[1] & 1);
        started_ = true;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The old form appends each byte above the held bits and takes codes from the bottom; the
        // new form appends below and takes codes from the top, masking off what was taken. held_
        // stays under 20 bits, so 64 bits hold it.
        if (oldStyle_)
            bits_ |= std::uint64_t(bytes[i]) << held_;
        else
            bits_ = bits_ << 8 | bytes[i];
        held_ += 8;
        while (held_ >= width_) {
            int code;
            if (oldStyle_) {
                code = int(bits_ & ((1u << width_) - 1));
                bits_ >>= width_;
            } else {
                code = int(bits_ >> (held_ - width_)) & ((1 << width_) - 1);
            }
            held_ -= width_;
            if (!oldStyle_) bits_ &= (std::uint64_t(1) << held_) - 1;
            // At the end code, fewer bytes than the rows is too short; otherwise the strip is good
            // and whatever follows is ignored.
            if (code == kEnd) return settle(decoded_ < size_.rows ? kShort : nullptr);
            // A clear resets the width and the table, and the next code must be a literal.
            if (code == kClear) {
                width_ = 9;
                free_ = kFirstFree;
                previous_ = -1;
                continue;
            }
            std::uint32_t length;
            // The first code after a clear must be a single-byte literal.
            if (previous_ < 0) {
                if (code > 255) return settle(kDamaged);
                length = 1;
            } else if (code < free_) {
                length = lengths_[std::size_t(code)];
            } else if (code == free_) {
                length = lengths_[std::size_t(previous_)] + 1u;
            } else {
                return settle(kDamaged);
            }
            decoded_ += length;
            // Going past size.most is too long already, before any end code.
            if (decoded_ > size_.most) return settle(kLong);
            if (previous_ >= 0 && free_ < kCodes) {
                // The new entry is the previous string plus one byte; once 4096 entries exist,
                // none are added until a clear.
                lengths_[std::size_t(free_)] = std::uint16_t(lengths_[std::size_t(previous_)] + 1u);
                ++free_;
                // The new form widens a code early, one entry before the table fills its width.
                if (free_ > (1 << width_) - (oldStyle_ ? 1 : 2) && width_ < 12) ++width_;
            }
            previous_ = code;
        }
    }
    return true;
}

const char* LzwCheck::finish() {
    // The stream was fed without an end code: too short if it stayed under the rows, else unended.
    if (!ended_) settle(decoded_ < size_.rows ? kShort : kUnended);
    return why_;
}

StripInflater::StripInflater(std::size_t rowBytes, int pixelSamples, int sampleBytes, bool predicted, unsigned threads)
    : ahead_(2 * std::size_t(std::max(1u, threads))),
      work_(threads, [=]() -> OrderedWork::Worker {
          // Each thread owns one decompressor; if it cannot be allocated the worker is empty, so
          // its strips come back as kNotInflated.
          std::shared_ptr<libdeflate_decompressor> decompressor(libdeflate_alloc_decompressor(),
                                                                libdeflate_free_decompressor);
          if (!decompressor) return nullptr;
          return [=](OrderedWork::Job& job) {
              if (job.in.empty()) return false;  // not read: for the caller to decode another way
              // `out` came sized to the most the strip may hold.
              job.why = inflateRows(decompressor.get(), job.in, job.out.data(), {job.want, job.out.size()}, rowBytes,
                                    pixelSamples, sampleBytes, predicted);
              return job.why == nullptr;
          };
      }) {}

void StripInflater::add(std::vector<std::uint8_t> packed, DecodedSize size) {
    // Reuses the buffer the caller gave up in the last take; resizing to size.most leaves room for
    // a strip written whole.
    std::vector<std::uint8_t> rows = std::move(spare_);
    rows.resize(size.most);
    work_.add(std::move(packed), std::move(rows), size.rows);
}

const char* StripInflater::take(std::vector<std::uint8_t>& rows) {
    std::unique_ptr<OrderedWork::Job> job = work_.takeOldest();
    // Asked with nothing added, there is no strip to give, and this is reported as too short.
    if (!job) return kShort;
    if (!job->failed) job->out.resize(job->want);
    // The caller's previous buffer becomes spare_ for the next add, so steady reading needs no new
    // row buffers.
    std::swap(rows, job->out);
    spare_ = std::move(job->out);
    // A failed job with no reason was not tried: its input was empty, its thread had no worker, or
    // memory ran out.
    return job->failed ? (job->why ? job->why : kNotInflated) : nullptr;
}

}  // namespace noctiva::host::detail
