#include "noctiva/host/Stream.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ImageFileInternal.h"
#include "noctiva/host/Error.h"

namespace noctiva::host {

namespace fs = std::filesystem;

namespace {

class Stopwatch {
public:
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

}  // namespace

struct StreamedFile::Impl {
    std::string name;
    std::unique_ptr<std::FILE, FileCloser> file;
    LoadedImage source;
    std::unique_ptr<detail::RowDecoder> decoder;
    detail::RowShape fileShape;  // as the file holds it: 1 to 4 channels
    int hostChannels = 3;
    std::size_t hostRowSamples = 0;
    std::vector<std::uint8_t> fileRows;
    // 16-bit: the file samples (in the host's layout) of the rows read and not yet written.
    std::vector<std::uint16_t> originals;
    std::size_t originalsStart = 0;

    std::unique_ptr<detail::RowEncoder> encoder;
    detail::RowShape outShape;
    FileFormat outFormat = FileFormat::Png;
    bool outGrey = false;
    detail::WriteContext context;
    std::string outName;
    int keptFd = -1;  // a TIFF with EXIF is reopened by it once complete
    std::vector<std::uint16_t> wide;
    std::vector<std::uint8_t> narrow, collapsed;
    int rowsRead = 0, rowsWritten = 0;
    FileWorkTimes times;

    ~Impl() {
        if (keptFd >= 0) ::close(keptFd);
    }

    std::size_t hostRowBytes() const { return hostRowSamples * std::size_t(fileShape.depth / 8); }

    void read(std::uint8_t* rows, int count);
    void write(const std::uint8_t* rows, int count);
    const std::uint16_t* takeOriginals(int count);
};

void StreamedFile::Impl::read(std::uint8_t* rows, int count) {
    if (count <= 0) return;
    if (rowsRead + count > fileShape.height) throw HostError(name, "read past the last row");
    Stopwatch watch(times.reading);
    const bool grey = fileShape.channels <= 2;
    std::uint8_t* decoded = rows;
    if (grey) {
        fileRows.resize(fileShape.rowBytes() * std::size_t(count));
        decoded = fileRows.data();
    }
    decoder->read(decoded, count);
    rowsRead += count;
    const std::size_t samples = hostRowSamples * std::size_t(count);
    const std::size_t pixels = std::size_t(fileShape.width) * std::size_t(count);
    if (fileShape.depth == 8) {
        if (grey) detail::expandGrey(decoded, rows, pixels, fileShape.channels);
        return;
    }
    auto* host = reinterpret_cast<std::uint16_t*>(rows);
    if (grey) detail::expandGrey(reinterpret_cast<const std::uint16_t*>(decoded), host, pixels, fileShape.channels);
    originals.insert(originals.end(), host, host + samples);
    for (std::size_t i = 0; i < samples; ++i) host[i] = hostFromFile16(host[i]);
}

const std::uint16_t* StreamedFile::Impl::takeOriginals(int count) {
    const std::size_t samples = hostRowSamples * std::size_t(count);
    if (originalsStart + samples > originals.size()) throw HostError(name, "rows written before they were read");
    const std::uint16_t* taken = originals.data() + originalsStart;
    originalsStart += samples;
    return taken;
}

void StreamedFile::Impl::write(const std::uint8_t* rows, int count) {
    if (count <= 0) return;
    if (!encoder) throw std::logic_error("no output started");
    if (rowsWritten + count > rowsRead) throw HostError(name, "rows written before they were read");
    Stopwatch watch(times.writing);
    const std::size_t samples = hostRowSamples * std::size_t(count);
    const std::size_t pixels = std::size_t(fileShape.width) * std::size_t(count);
    const std::uint8_t* out = rows;
    if (fileShape.depth == 16) {
        const auto* host = reinterpret_cast<const std::uint16_t*>(rows);
        const std::uint16_t* original = takeOriginals(count);
        if (outFormat == FileFormat::Jpeg) {
            // JPEG holds 8 bits: the host scale rounds to them.
            narrow.resize(samples);
            for (std::size_t i = 0; i < samples; ++i) narrow[i] = detail::eightFromHost16(host[i]);
            out = narrow.data();
        } else {
            wide.resize(samples);
            detail::fileSamples16(host, original, wide.data(), samples);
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
    rowsWritten += count;
    // The originals of written rows are no longer needed: drop them once they are half the store.
    if (originalsStart > 0 && originalsStart * 2 >= originals.size()) {
        originals.erase(originals.begin(), originals.begin() + std::ptrdiff_t(originalsStart));
        originalsStart = 0;
    }
}

StreamedFile::StreamedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamedFile::~StreamedFile() = default;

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
    impl->file.reset(std::fopen(name.c_str(), "rb"));
    if (!impl->file) throw HostError(name, std::string("cannot open: ") + std::strerror(errno));
    detail::ReadLimits limits;
    limits.maxPixels = options.maxPixels;
    if (const auto bytes = fs::file_size(input, ec); !ec) limits.fileSize = bytes;
    unsigned char magic[8] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, impl->file.get());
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
    if (source.grey) image.channels += 2;
    if (image.width > kMaxImageExtent || image.height > kMaxImageExtent) return nullptr;
    impl->hostChannels = image.channels;
    impl->hostRowSamples = std::size_t(image.width) * std::size_t(image.channels);
    return std::unique_ptr<StreamedFile>(new StreamedFile(std::move(impl)));
#endif
}

const LoadedImage& StreamedFile::source() const { return impl_->source; }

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
    s.outGrey = s.source.grey;
    s.outShape = {s.fileShape.width, s.fileShape.height, s.outGrey ? s.hostChannels - 2 : s.hostChannels,
                  format == FileFormat::Jpeg ? 8 : s.fileShape.depth};
    s.context = detail::writeContextFor(&s.source, options);
    if (format == FileFormat::Png) {
        s.encoder = detail::pngRowEncoder(fd, name, s.outShape, s.context);
    } else if (format == FileFormat::Jpeg) {
        s.encoder = detail::jpegRowEncoder(fd, name, s.outShape, s.context);
    } else {
        if (s.context.metadata && !s.context.metadata->exif.empty()) s.keptFd = ::dup(fd);
        s.encoder = detail::tiffRowEncoder(fd, name, s.outShape, s.context);
    }
    s.outName = name;
#endif
}

void StreamedFile::finishOutput() {
    Impl& s = *impl_;
    if (!s.encoder) throw std::logic_error("no output started");
    if (s.rowsWritten != s.fileShape.height) throw HostError(s.outName, "rows missing from the output");
    Stopwatch watch(s.times.writing);
    s.encoder->finish();
    s.encoder.reset();
    if (s.outFormat == FileFormat::Tiff && s.context.metadata && !s.context.metadata->exif.empty())
        detail::addExifAfterTiff(std::exchange(s.keptFd, -1), s.outName, *s.context.metadata);
}

FileWorkTimes StreamedFile::times() const { return impl_->times; }
int StreamedFile::width() const { return impl_->fileShape.width; }
int StreamedFile::height() const { return impl_->fileShape.height; }
int StreamedFile::channels() const { return impl_->hostChannels; }
int StreamedFile::depth() const { return impl_->fileShape.depth; }

void StreamedFile::readRows(std::uint8_t* rows, int count) { impl_->read(rows, count); }

void StreamedFile::writeRows(const std::uint8_t* rows, int count) {
    impl_->write(rows, count);
    if (onRowsWritten) onRowsWritten(impl_->rowsWritten, impl_->fileShape.height);
}

}  // namespace noctiva::host
