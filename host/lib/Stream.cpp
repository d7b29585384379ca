/*
 * Streams an image file through the host row by row: a decoding thread fills bands ahead of the
 * filter, and an encoding thread writes the rows the filter hands back. StreamedFile::open
 * recognises the format, builds a row decoder and starts decoding. readRows takes rows from the
 * decoded bands and, for 16-bit files, keeps the file samples so the encoder can use them.
 * startOutput sets up the encoder and its thread, writeRows lends rows to it, and finishOutput
 * waits for both threads and completes the file. Rows must be read before they are written, every
 * row must be written before finishOutput, and lent rows stay in place until awaitWritten reports
 * them encoded.
 */
#include "noctiva/host/Stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ImageFileInternal.h"
#include "RowStore.h"
#include "noctiva/host/Error.h"

namespace noctiva::host {

namespace fs = std::filesystem;

namespace {

class Stopwatch {
public:
    // Adds the time from construction to destruction to total, so a scope's time is counted even
    // when it exits through an exception.
    explicit Stopwatch(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

private:
    double& total_;
    std::chrono::steady_clock::time_point start_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Hands items from one thread to another, at most `capacity` waiting. After close, push refuses
// and pop hands out what is left, then nothing.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    // Before the first push.
    void setCapacity(std::size_t capacity) { capacity_ = capacity; }
    // Blocks while the queue is full. Returns false, dropping the item, if the queue was closed
    // before or during the wait.
    bool push(T item) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }
    // Blocks until an item arrives or the queue is closed. After close, the remaining items are
    // still handed out in order before nullopt.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }
    // Wakes every waiter on both sides, so no producer or consumer stays blocked after shutdown.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// Rows in the host's layout and, for 16-bit, the file samples they were read as.
struct Band {
    // Taken from bandSlots; read gives it back once all its rows are taken.
    std::uint8_t* rows = nullptr;  // a slot of the decoder's
    // Filled only for 16-bit files: the samples as they were before hostFromFile16 converted them.
    std::vector<std::uint16_t> originals;
    int count = 0;
};

// Rows the filter's thread lends the encoder: they stay where they are until encoded.
struct LentRows {
    const std::uint8_t* rows = nullptr;
    std::vector<std::uint16_t> originals;
    int count = 0;
};

// Rows decoded per band, and rows decoded ahead of the filter: more than the module's row of tiles
// with its margins takes at once, so its thread seldom waits for the decoder's (each wait is a
// wake-up on both sides), whatever the image's height. Behind the filter, the lender's own room
// bounds what waits.
constexpr int kBandRows = 32;
constexpr int kRowsAhead = 256;
constexpr std::size_t kMaxBytesAhead = std::size_t(16) << 20;  // wide images go fewer rows ahead
constexpr std::size_t kBandsBehind = 8;

// Whole decoding units (a TIFF's strips) per band where they are small, so the decoder can
// write them straight into the band.
int bandRowsFor(int unitRows, std::size_t rowBytes) {
    constexpr std::size_t kMaxBandBytes = std::size_t(2) << 20;
    if (unitRows <= 0) return kBandRows;
    const int rows = (kBandRows + unitRows - 1) / unitRows * unitRows;
    return std::size_t(rows) * rowBytes <= std::max(kMaxBandBytes, kBandRows * rowBytes) ? rows : kBandRows;
}

}  // namespace

struct StreamedFile::Impl {
    std::string name;
    std::unique_ptr<std::FILE, FileCloser> file;
    LoadedImage source;
    std::unique_ptr<detail::RowDecoder> decoder;
    detail::RowShape fileShape;  // as the file holds it: 1 to 4 channels
    // Three or four: grey files gain two channels in open.
    int hostChannels = 3;
    std::size_t hostRowSamples = 0;

    // Decoding, on its thread: bands in order, then an error or the end.
    BoundedQueue<Band> decoded{1};
    // The bands in the queue, the one being decoded and the one rows are taken from.
    std::unique_ptr<BufferSlots> bandSlots;
    std::thread decoding;
    std::exception_ptr decodeError;
    // Staging for grey rows, which are decoded here and then expanded into the band slot.
    std::vector<std::uint8_t> fileRows;
    Band current;  // the band rows are taken from
    int currentUsed = 0;
    int rowsRead = 0;
    // 16-bit: the file samples (in the host's layout) of the rows read and not yet written.
    std::vector<std::uint16_t> originals;
    // Index in originals of the first sample of the first row not yet written; write advances it.
    std::size_t originalsStart = 0;

    // Encoding, on its thread.
    std::unique_ptr<detail::RowEncoder> encoder;
    BoundedQueue<LentRows> toEncode{kBandsBehind};
    std::thread encoding;
    std::exception_ptr encodeError;
    // Set by stop so both threads quit at their next check.
    std::atomic<bool> abandon{false};
    // Rows encoded so far; `encoderDone` once the encoder touches no lent rows any more.
    std::atomic<int> rowsEncoded{0};
    std::mutex encodedMutex;
    std::condition_variable encodedChanged;
    bool encoderDone = false;
    detail::RowShape outShape;
    FileFormat outFormat = FileFormat::Png;
    bool outGrey = false;
    detail::WriteContext context;
    std::string outName;
    int keptFd = -1;  // a TIFF with EXIF is reopened by it once complete
    std::vector<std::uint16_t> wide;
    std::vector<std::uint8_t> narrow, collapsed;
    int rowsWritten = 0;

    // Busy time of each thread; the filter's thread's waits for the others.
    double readingSeconds = 0, writingSeconds = 0, waitingSeconds = 0;

    // Destruction always stops and joins both threads, so neither outlives the members it uses.
    ~Impl() { stop(); }

    // Closing both queues releases a thread blocked in push or pop, and join then waits for it to
    // end. A descriptor kept for EXIF is closed here if finishOutput did not take it.
    void stop() {
        abandon = true;
        decoded.close();
        toEncode.close();
        if (decoding.joinable()) decoding.join();
        if (encoding.joinable()) encoding.join();
        if (keptFd >= 0) ::close(std::exchange(keptFd, -1));
    }

    void startDecoding() {
        const int bandRows = bandRowsFor(decoder->rowsPerRead(), fileShape.rowBytes());
        const std::size_t bandBytes = hostRowSamples * std::size_t(fileShape.depth / 8) * std::size_t(bandRows);
        // Enough bands to cover kRowsAhead rows, fewer if they would pass 16 MB, and never fewer
        // than 2. For example, 32-row bands of a 1000-pixel RGB 8-bit image are 96000 bytes each:
        // 256 rows need 8 bands and 16 MB allows 174, so 8 are queued, with 10 slots in all.
        const std::size_t ahead = std::max<std::size_t>(
            2, std::min<std::size_t>((kRowsAhead + bandRows - 1) / bandRows, kMaxBytesAhead / bandBytes));
        decoded.setCapacity(ahead);
        bandSlots = std::make_unique<BufferSlots>(ahead + 2, bandBytes);
        decoding = std::thread([this, bandRows] {
            try {
                // Stops early when stop sets abandon or the queue refuses a band. A decoding
                // exception is kept for read to rethrow, and closing the queue tells read that no
                // more bands will come.
                for (int y = 0; y < fileShape.height && !abandon; y += bandRows)
                    if (!decoded.push(decodeBand(std::min(bandRows, fileShape.height - y)))) break;
            } catch (...) {
                decodeError = std::current_exception();
            }
            decoded.close();
        });
    }
    void startEncoding() {
        encoding = std::thread([this] {
            try {
                while (std::optional<LentRows> band = toEncode.pop()) {
                    // Checked after each pop, so bands still queued are dropped once stop is
                    // requested.
                    if (abandon) break;
                    encodeBand(*band);
                    // rowsEncoded changes under the mutex, so a waiter in awaitEncoded cannot miss
                    // the notification.
                    std::lock_guard lock(encodedMutex);
                    rowsEncoded += band->count;
                    encodedChanged.notify_all();
                }
            } catch (...) {
                encodeError = std::current_exception();
                toEncode.close();  // the filter's thread stops waiting to hand over
            }
            // encoderDone is set on every exit, so awaitEncoded cannot wait forever after the
            // encoder fails.
            std::lock_guard lock(encodedMutex);
            encoderDone = true;
            encodedChanged.notify_all();
        });
    }

    Band decodeBand(int count);
    void encodeBand(const LentRows& band);
    void awaitEncoded(int rows);
    void read(std::uint8_t* rows, int count);
    void write(const std::uint8_t* rows, int count);
};

// Runs on the decoding thread. Grey files are decoded into fileRows and expanded to three or four
// channels in the band slot. For 16-bit files, the samples are then kept as originals before being
// converted in place to the host scale.
Band StreamedFile::Impl::decodeBand(int count) {
    Stopwatch watch(readingSeconds);
    Band band;
    band.count = count;
    band.rows = bandSlots->take();
    const bool grey = fileShape.channels <= 2;
    std::uint8_t* decoded = band.rows;
    if (grey) {
        fileRows.resize(fileShape.rowBytes() * std::size_t(count));
        decoded = fileRows.data();
    }
    decoder->read(decoded, count);
    const std::size_t samples = hostRowSamples * std::size_t(count);
    const std::size_t pixels = std::size_t(fileShape.width) * std::size_t(count);
    if (fileShape.depth == 8) {
        if (grey) detail::expandGrey(decoded, band.rows, pixels, fileShape.channels);
        return band;
    }
    auto* host = reinterpret_cast<std::uint16_t*>(band.rows);
    if (grey) detail::expandGrey(reinterpret_cast<const std::uint16_t*>(decoded), host, pixels, fileShape.channels);
    band.originals.assign(host, host + samples);
    for (std::size_t i = 0; i < samples; ++i) host[i] = hostFromFile16(host[i]);
    return band;
}

// Copies count rows, crossing band boundaries as needed. A used band's slot is given back before
// waiting, so the decoder can take it for a later band. An empty queue means either the decoder
// failed, whose error is rethrown, or the file ended early.
void StreamedFile::Impl::read(std::uint8_t* rows, int count) {
    if (rowsRead + count > fileShape.height) throw std::logic_error("read past the last row");
    const std::size_t rowBytes = hostRowSamples * std::size_t(fileShape.depth / 8);
    while (count > 0) {
        if (currentUsed == current.count) {
            bandSlots->give(std::exchange(current.rows, nullptr));  // before the decoder may take another
            std::optional<Band> next;
            {
                Stopwatch watch(waitingSeconds);
                next = decoded.pop();
            }
            if (!next) {
                if (decodeError) std::rethrow_exception(decodeError);
                throw HostError(name, "the file ended early");
            }
            current = std::move(*next);
            currentUsed = 0;
        }
        const int n = std::min(count, current.count - currentUsed);
        // rowBytes is in host samples: a 500-pixel RGBA 16-bit row is 500 × 4 × 2 = 4000 bytes.
        std::memcpy(rows, current.rows + std::size_t(currentUsed) * rowBytes, std::size_t(n) * rowBytes);
        if (fileShape.depth == 16) {
            const auto* from = current.originals.data() + std::size_t(currentUsed) * hostRowSamples;
            // For 16-bit files, the file samples of each row read are appended in order, for write
            // to hand on with the same rows.
            originals.insert(originals.end(), from, from + std::size_t(n) * hostRowSamples);
        }
        rows += std::size_t(n) * rowBytes;
        currentUsed += n;
        rowsRead += n;
        count -= n;
    }
}

// Lends count rows to the encoder without copying; the caller must leave them unchanged until
// awaitWritten covers them. Rows go out in the order they were read, and never more rows than have
// been read.
void StreamedFile::Impl::write(const std::uint8_t* rows, int count) {
    if (!encoder) throw std::logic_error("no output started");
    if (rowsWritten + count > rowsRead) throw std::logic_error("rows written before they were read");
    LentRows band;
    band.count = count;
    const std::size_t samples = hostRowSamples * std::size_t(count);
    band.rows = rows;
    if (fileShape.depth == 16) {
        // Takes the originals of the next rows in order, matching the rows being written.
        band.originals.assign(originals.begin() + std::ptrdiff_t(originalsStart),
                              originals.begin() + std::ptrdiff_t(originalsStart + samples));
        originalsStart += samples;
        // The originals of written rows are no longer needed: dropped once they are half the store.
        if (originalsStart * 2 >= originals.size()) {
            originals.erase(originals.begin(), originals.begin() + std::ptrdiff_t(originalsStart));
            originalsStart = 0;
        }
    }
    rowsWritten += count;
    bool handed;
    {
        Stopwatch watch(waitingSeconds);
        handed = toEncode.push(std::move(band));
    }
    // A refused push means the encoder thread closed the queue after an error, or stop ran. The
    // thread is joined before its error is rethrown.
    if (!handed) {
        if (encoding.joinable()) encoding.join();
        if (encodeError) std::rethrow_exception(encodeError);
        throw std::logic_error("the encoder stopped");
    }
}

// Returns at once if no encoder thread was started. Otherwise waits until the given number of rows
// is encoded or the encoder has stopped, so a failed encoder does not leave the caller blocked.
void StreamedFile::Impl::awaitEncoded(int rows) {
    if (!encoding.joinable()) return;
    Stopwatch watch(waitingSeconds);
    std::unique_lock lock(encodedMutex);
    encodedChanged.wait(lock, [&] { return rowsEncoded >= rows || encoderDone; });
}

// Runs on the encoding thread. 16-bit rows are narrowed to 8 bits for JPEG, or turned back into
// file samples with their originals for the other formats. For grey output the channels are then
// collapsed, and the result goes to the encoder.
void StreamedFile::Impl::encodeBand(const LentRows& band) {
    Stopwatch watch(writingSeconds);
    const int count = band.count;
    const std::size_t samples = hostRowSamples * std::size_t(count);
    const std::size_t pixels = std::size_t(fileShape.width) * std::size_t(count);
    const std::uint8_t* out = band.rows;
    if (fileShape.depth == 16) {
        const auto* host = reinterpret_cast<const std::uint16_t*>(band.rows);
        if (outFormat == FileFormat::Jpeg) {
            // JPEG holds 8 bits: the host scale rounds to them.
            narrow.resize(samples);
            for (std::size_t i = 0; i < samples; ++i) narrow[i] = detail::eightFromHost16(host[i]);
            out = narrow.data();
        } else {
            wide.resize(samples);
            detail::fileSamples16(host, band.originals.data(), wide.data(), samples);
            out = reinterpret_cast<const std::uint8_t*>(wide.data());
        }
    }
    if (outGrey) {
        collapsed.resize(pixels * std::size_t(outShape.channels) * std::size_t(outShape.depth / 8));
        if (outShape.depth == 16)
            detail::collapseToGrey(reinterpret_cast<const std::uint16_t*>(out),
                                   reinterpret_cast<std::uint16_t*>(collapsed.data()), pixels, outShape.channels);
        else
            detail::collapseToGrey(out, collapsed.data(), pixels, outShape.channels);
        out = collapsed.data();
    }
    encoder->write(out, count);
}

StreamedFile::StreamedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamedFile::~StreamedFile() = default;

// Returns null when the input cannot be streamed: standard input, anything but a regular file, an
// unrecognised format, an image beyond kMaxImageExtent on either side, or a build limited to PAM.
// A directory, a file that cannot be opened, or one replaced between the check and the open throws
// instead.
std::unique_ptr<StreamedFile> StreamedFile::open(const fs::path& input, const LoadOptions& options) {
#ifdef NOCTIVA_HOST_PAM_ONLY
    (void)input;
    (void)options;
    return nullptr;
#else
    if (input == "-") return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->name = input.string();
    const std::string& name = impl->name;
    std::error_code ec;
    if (fs::is_directory(input, ec)) throw HostError(name, "is a directory");
    // A pipe cannot go back to the start after its format was told: it is staged whole instead.
    if (!fs::is_regular_file(input, ec)) return nullptr;
    impl->file.reset(std::fopen(name.c_str(), "rb"));
    if (!impl->file) throw HostError(name, std::string("cannot open: ") + std::strerror(errno));
    struct stat opened {};
    // fstat on the opened stream checks what was actually opened, which the earlier path check
    // cannot do.
    if (::fstat(::fileno(impl->file.get()), &opened) != 0 || !S_ISREG(opened.st_mode))
        throw HostError(name, "was replaced by something other than a file while it was opened");
    detail::ReadLimits limits;
    limits.maxPixels = options.maxPixels;
    limits.wholeImage = false;
    // The size goes into the limits only when it could be read.
    if (const auto bytes = fs::file_size(input, ec); !ec) limits.fileSize = bytes;
    unsigned char magic[8] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, impl->file.get());
    // Rewound so the decoder starts from the first byte.
    std::rewind(impl->file.get());
    static const unsigned char pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    LoadedImage& source = impl->source;
    if (got == 8 && std::memcmp(magic, pngMagic, 8) == 0) {
        source.format = FileFormat::Png;
        impl->decoder = detail::pngRowDecoder(impl->file.get(), name, limits, source);
    } else if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
        source.format = FileFormat::Jpeg;
        impl->decoder = detail::jpegRowDecoder(impl->file.get(), name, limits, source);
    } else if (got >= 4 && (std::memcmp(magic, "II*\0", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0)) {
        source.format = FileFormat::Tiff;
        impl->decoder = detail::tiffRowDecoder(name, limits, source);
    }
    if (!impl->decoder) return nullptr;  // another format, or one the whole-image path handles
    Image& image = source.image;
    impl->fileShape = detail::RowShape::of(image);
    source.grey = image.channels <= 2;
    // Grey files are served as RGB or RGBA: one or two channels become three or four.
    if (source.grey) image.channels += 2;
    if (image.width > kMaxImageExtent || image.height > kMaxImageExtent) return nullptr;
    impl->hostChannels = image.channels;
    impl->hostRowSamples = std::size_t(image.width) * std::size_t(image.channels);
    impl->startDecoding();
    return std::unique_ptr<StreamedFile>(new StreamedFile(std::move(impl)));
#endif
}

const LoadedImage& StreamedFile::source() const { return impl_->source; }

// Sets up the encoder and its thread for fd, closing fd itself when it refuses PAM or a JPEG of an
// image with alpha.
void StreamedFile::startOutput(int fd, const std::string& name, FileFormat format, const SaveOptions& options) {
#ifdef NOCTIVA_HOST_PAM_ONLY
    (void)name, (void)format, (void)options;
    ::close(fd);
    throw std::logic_error("no streamed output on this build");
#else
    Impl& s = *impl_;
    if (fd < 0) throw HostError(name, std::string("cannot write file: ") + std::strerror(errno));
    if (format == FileFormat::Pam) {
        ::close(fd);
        throw std::logic_error("PAM is written from the whole image");
    }
    if (format == FileFormat::Jpeg && s.hostChannels == 4) {
        ::close(fd);
        throw HostError(name, "JPEG cannot hold the image's alpha channel (write PNG or TIFF)");
    }
    s.outFormat = format;
    const FileShape written = fileShapeFor(s.source.image, format, &s.source);
    // Grey output when the written shape has at most two channels; encodeBand then collapses the
    // host's channels.
    s.outGrey = written.channels <= 2;
    s.outShape = {s.fileShape.width, s.fileShape.height, written.channels, written.depth};
    s.context = detail::writeContextFor(&s.source, options, format);
    if (format == FileFormat::Png) {
        s.encoder = detail::pngRowEncoder(fd, name, s.outShape, s.context);
    } else if (format == FileFormat::Jpeg) {
        s.encoder = detail::jpegRowEncoder(fd, name, s.outShape, s.context);
    } else {
        // For a TIFF with EXIF, a duplicate descriptor is kept so addExifAfterTiff can reopen the
        // file after the encoder has finished.
        if (s.context.metadata && !s.context.metadata->exif.empty()) s.keptFd = ::dup(fd);
        s.encoder = detail::tiffRowEncoder(fd, name, s.outShape, s.context);
    }
    s.outName = name;
    s.startEncoding();
#endif
}

// Completes the output once every row has been written. It closes the queue, waits for the encoder
// and the decoder, and rethrows any encoder error. It then finishes the encoder and, for a TIFF
// with EXIF, adds the EXIF through the kept descriptor.
void StreamedFile::finishOutput() {
    Impl& s = *impl_;
    if (!s.encoder) throw std::logic_error("no output started");
    if (s.rowsWritten != s.fileShape.height) throw HostError(s.outName, "rows missing from the output");
    {
        Stopwatch watch(s.waitingSeconds);
        s.toEncode.close();
        s.encoding.join();
        if (s.decoding.joinable()) s.decoding.join();  // done: every row was read
    }
    if (s.encodeError) std::rethrow_exception(s.encodeError);
    if (onRowsWritten) onRowsWritten(s.rowsEncoded, s.fileShape.height);
    Stopwatch watch(s.writingSeconds);
    s.encoder->finish();
    s.encoder.reset();
    if (s.outFormat == FileFormat::Tiff && s.context.metadata && !s.context.metadata->exif.empty())
        detail::addExifAfterTiff(std::exchange(s.keptFd, -1), s.outName, *s.context.metadata);
}

FileWorkTimes StreamedFile::times() const {
    return {impl_->readingSeconds, impl_->writingSeconds, impl_->waitingSeconds};
}
int StreamedFile::width() const { return impl_->fileShape.width; }
int StreamedFile::height() const { return impl_->fileShape.height; }
int StreamedFile::channels() const { return impl_->hostChannels; }
int StreamedFile::depth() const { return impl_->fileShape.depth; }

void StreamedFile::readRows(std::uint8_t* rows, int count) { impl_->read(rows, count); }

void StreamedFile::writeRows(const std::uint8_t* rows, int count) {
    // Progress is reported after each hand-over and counts rows encoded so far, which can trail
    // the rows written.
    impl_->write(rows, count);
    if (onRowsWritten) onRowsWritten(impl_->rowsEncoded, impl_->fileShape.height);
}

void StreamedFile::awaitWritten(int rows) noexcept { impl_->awaitEncoded(rows); }

}  // namespace noctiva::host
