/*
 * Reads a PNG's filtered pixel rows on a second thread and hands them to the caller unfiltered.
 * The constructor starts a thread running inflateAll, which walks the IDAT chunks, checks each
 * CRC, inflates them and pushes bands of whole stored rows into a bounded queue. read takes bands
 * from that queue, unfilters each row against the one above it, and returns finished bands to a
 * spare list for reuse. mutex_ and changed_ guard the queue, the spare list, failure_ and both
 * flags. The destructor sets stopping_ so that a blocked push throws, then joins the thread.
 */
#include "PngPixels.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "PngEncoder.h"
#include "noctiva/host/Error.h"

namespace noctiva::host::detail {

namespace {

// Rows inflated per band, and bands waiting at most: a few MB ahead of the reader.
constexpr std::size_t kBandBytes = std::size_t(1) << 18;
// push waits while ready_ holds this many bands, so the inflated data ahead of the reader stays
// near four 256 KiB bands, plus the band being filled and the one being read.
constexpr std::size_t kBandsAhead = 4;

// Owns the z_stream so that inflateEnd runs however inflateAll leaves. A failed init is reported
// as bad_alloc. Copying is deleted because two copies would end the same stream twice.
struct Inflater {
    z_stream z{};
    Inflater() {
        if (inflateInit(&z) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&z); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

PngPixelRows::PngPixelRows(std::FILE* file, long idatStart, std::size_t rowBytes, std::uint32_t height,
                           int pixelBytes, std::string name)
    : file_(file),
      idatStart_(idatStart),
      rowBytes_(rowBytes),
      stored_(rowBytes + 1),
      height_(height),
      pixelBytes_(pixelBytes),
      name_(std::move(name)),
      thread_([this] {
          // Any exception from inflateAll is captured here. failure_ and finished_ are then set
          // together under the lock, so a reader woken on either flag sees both.
          std::exception_ptr failure;
          try {
              inflateAll();
          } catch (...) {
              failure = std::current_exception();
          }
          std::lock_guard<std::mutex> lock(mutex_);
          failure_ = failure;
          finished_ = true;
          changed_.notify_all();
      }) {}

PngPixelRows::~PngPixelRows() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting stopping_ under the lock means push cannot miss it between testing its predicate
        // and sleeping. push then throws, inflateAll unwinds, and join returns.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Returns a band the reader is done with, or an empty vector if there is none. A reused band keeps
// its capacity, so the resize in inflateAll seldom allocates.
std::vector<std::uint8_t> PngPixelRows::spare() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> band = std::move(spare_.back());
    spare_.pop_back();
    return band;
}

void PngPixelRows::push(std::vector<std::uint8_t> band) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Sleeps while kBandsAhead bands wait unread; the notify in read after it pops a band wakes
    // it.
    changed_.wait(lock, [&] { return stopping_ || ready_.size() < kBandsAhead; });
    if (stopping_) throw std::runtime_error("stopped");  // the reader is gone: nobody hears of it
    ready_.push_back(std::move(band));
    changed_.notify_all();
}

// The IDAT chunks in order, each checked against its CRC, inflated as one zlib stream into bands of
// whole filtered rows. Rows past the image's are dropped (as libpng does); a stream that ends, or
// chunks that stop, before the last row are a broken file.
void PngPixelRows::inflateAll() {
    const auto broken = [&](const std::string& why) { return HostError(name_, "broken PNG file: " + why); };
    if (std::fseek(file_, idatStart_, SEEK_SET) != 0) throw broken("cannot find the pixel data");
    Inflater inflater;
    z_stream& z = inflater.z;
    // For example, 1000 RGB pixels of 8 bits give rowBytes 3000 and stored_ 3001, so 262144 / 3001
    // = 87 rows per band. A row wider than kBandBytes still gets a band of one row.
    const std::size_t bandRows = std::max<std::size_t>(1, kBandBytes / stored_);
    // The exact number of inflated bytes the image's rows need, held in 64 bits.
    const std::uint64_t total = std::uint64_t(stored_) * height_;
    std::uint64_t produced = 0;
    std::vector<std::uint8_t> input(std::size_t(1) << 16), band, scratch(4096);
    bool ended = false;
    for (;;) {
        std::array<unsigned char, 8> header{};
        // A short read or a chunk of another type ends the IDAT run. Whether enough rows came is
        // judged after the loop.
        if (std::fread(header.data(), 1, 8, file_) != 8) break;
        if (std::memcmp(header.data() + 4, "IDAT", 4) != 0) break;
        std::uint32_t left = bigEndian32(header.data());
        // The CRC covers the chunk type and data but not the length, so it is seeded with the four
        // type bytes.
        uLong crc = crc32(0, header.data() + 4, 4);
        while (left > 0) {
            const auto piece = uInt(std::min<std::size_t>(left, input.size()));
            if (std::fread(input.data(), 1, piece, file_) != piece) throw broken("the pixel data ends early");
            left -= piece;
            crc = crc32(crc, input.data(), piece);
            z.next_in = input.data();
            z.avail_in = piece;
            // Feeds this piece until zlib has taken all of it or the stream has ended. Bytes after
            // the stream's end are still counted in the CRC.
            while (z.avail_in > 0 && !ended) {
                if (produced < total) {
                    if (band.empty()) {
                        band = spare();
                        // The last band is cut to the bytes left, so every band holds whole rows
                        // and produced reaches total exactly. With 87-row bands and 100 rows, the
                        // bands hold 87 rows, then 13 (13 × 3001 = 39013 bytes).
                        band.resize(std::size_t(std::min<std::uint64_t>(bandRows * stored_, total - produced)));
                        z.next_out = band.data();
                        z.avail_out = uInt(band.size());
                    }
                } else {  // past the last row
                    // Output past the last row lands in scratch, which is overwritten each time
                    // and discarded.
                    z.next_out = scratch.data();
                    z.avail_out = uInt(scratch.size());
                }
                const int result = inflate(&z, Z_NO_FLUSH);
                // Z_BUF_ERROR only means no progress was possible this call; it is judged below.
                if (result == Z_STREAM_END) ended = true;
                else if (result != Z_OK && result != Z_BUF_ERROR)
                    throw broken(std::string("damaged pixel data (") + (z.msg ? z.msg : "inflate failed") + ")");
                // A band is pushed only once it is full. Because the last band is sized to what is
                // left, filling it completes the image.
                if (produced < total && z.avail_out == 0) {
                    produced += band.size();
                    push(std::move(band));
                    band.clear();
                }
                // No progress even though there was both input and room for output means the data
                // cannot be decoded.
                if (result == Z_BUF_ERROR && z.avail_in > 0 && z.avail_out > 0) throw broken("damaged pixel data");
            }
        }
        std::array<unsigned char, 4> stored{};
        if (std::fread(stored.data(), 1, 4, file_) != 4) throw broken("the pixel data ends early");
        if (bigEndian32(stored.data()) != std::uint32_t(crc)) throw broken("IDAT: CRC error");
        // Once the stream has ended, no further chunks are read, but this chunk's CRC has already
        // been checked.
        if (ended) break;
    }
    // The chunks stopped before the stream had delivered every row.
    if (produced < total) throw broken("not enough image data");
}

void PngPixelRows::read(std::uint8_t* rows, int count) {
    for (int i = 0; i < count; ++i) {
        if (handed_ >= height_) throw HostError(name_, "read past the last row");
        // When the current band is used up, it goes to spare_ and the reader waits for the next
        // one. A failure is rethrown only once ready_ is empty, so rows inflated before the error
        // are still served.
        if (used_ == band_.size()) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!band_.empty()) spare_.push_back(std::move(band_));
            changed_.wait(lock, [&] { return !ready_.empty() || failure_; });
            if (ready_.empty()) std::rethrow_exception(failure_);
            band_ = std::move(ready_.front());
            ready_.pop_front();
            changed_.notify_all();
            used_ = 0;
        }
        std::uint8_t* row = rows + std::size_t(i) * rowBytes_;
        const std::uint8_t* from = band_.data() + used_;
        std::memcpy(row, from + 1, rowBytes_);
        // The row is unfiltered in place in the caller's buffer. The first image row has no row
        // above it, so it gets null.
        if (!unfilterPngRow(from[0], row, handed_ == 0 ? nullptr : above_.data(), rowBytes_, pixelBytes_))
            throw HostError(name_, "broken PNG file: unknown filter type " + std::to_string(from[0]));
        // The next row's filter refers to this unfiltered row, which may sit in an earlier call's
        // buffer, so a copy is kept.
        above_.assign(row, row + rowBytes_);
        used_ += stored_;
        ++handed_;
    }
    // The last rows count only once the rest of the stream and the last CRCs have checked out, as
    // libpng reads to the end before it lets go of the file.
    if (handed_ == height_ && count > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_; });
        if (failure_) std::rethrow_exception(failure_);
    }
}

}  // namespace noctiva::host::detail
