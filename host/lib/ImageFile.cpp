/*
 * Loads and saves PNG, TIFF, JPEG and PAM images and maps the format, compression and metadata
 * names the command line uses. Loading opens the path, or stages standard input and pipes in an
 * unnamed file, tells the format by its first bytes and hands the stream to that format's reader
 * with limits derived from the file size. It then widens grey to RGB(A) and moves 16-bit samples
 * to the host scale while keeping the file's originals. Saving reverses this: fileImageFor
 * rebuilds the samples the target file holds, and writeContextFor gathers compression, quality and
 * kept metadata. encodeImage then dispatches to a writer, and saveImage commits its output file
 * only after encodeImage returns.
 */
#include "noctiva/host/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "ImageFileInternal.h"
#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "noctiva/host/Error.h"

namespace noctiva::host {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void checkExtent(const Image& image, const std::string& name) {
    // Both dimensions must be positive and at most kMaxFileExtent; the message reports the actual
    // size.
    if (image.width <= 0 || image.height <= 0) throw HostError(name, "image is empty");
    if (image.width > kMaxFileExtent || image.height > kMaxFileExtent)
        throw HostError(name, "image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                                  " pixels is larger than " + std::to_string(kMaxFileExtent) + " in a dimension");
}

// Every format the host reads and writes, by each name `--format` and a file's extension know it
// by: a new format is one more line here.
struct FormatName {
    std::string_view name;
    FileFormat format;
};
// Order matters: extensionFor returns the first name listed for a format, so TIFF gets "tif" and
// JPEG gets "jpg", and formatNames lists the names in this order.
constexpr FormatName kFormatNames[] = {{"png", FileFormat::Png},  {"tif", FileFormat::Tiff},
                                       {"tiff", FileFormat::Tiff}, {"jpg", FileFormat::Jpeg},
                                       {"jpeg", FileFormat::Jpeg}, {"pam", FileFormat::Pam}};

// Standard input and pipes are staged in an unnamed file, as large as an image file may sensibly be.
constexpr std::uint64_t kMaxStandardInputBytes = std::uint64_t(4) << 30;

// A path that opens the very file behind `fd`, for libraries that open files by name (libtiff,
// exiv2): never the temporary's name, which someone with write access to the folder could swap.
std::string descriptorPath(int fd) {
#ifdef __linux__
    return "/proc/self/fd/" + std::to_string(fd);
#else
    return "/dev/fd/" + std::to_string(fd);
#endif
}

// Grey (+ alpha) becomes RGB(A) by repeating the grey sample.
template <typename T>
std::vector<T> expandGrey(const std::vector<T>& in, int channels) {
    // The output has two more channels per pixel: grey becomes three samples and grey with alpha
    // becomes four. Samples beyond the last whole pixel are dropped by the integer division.
    const std::size_t pixels = in.size() / std::size_t(channels);
    std::vector<T> out(pixels * std::size_t(channels + 2));
    detail::expandGrey(in.data(), out.data(), pixels, channels);
    return out;
}

// RGB(A) back to grey (+ alpha).
template <typename T>
std::vector<T> collapseToGrey(const std::vector<T>& in, int channels) {
    const std::size_t pixels = in.size() / std::size_t(channels);
    std::vector<T> out(pixels * std::size_t(channels - 2));
    // The last argument is the grey channel count, so 3 input channels give 1 and 4 give 2.
    detail::collapseToGrey(in.data(), out.data(), pixels, channels - 2);
    return out;
}

// Grey becomes RGB(A), and a 16-bit file's samples move to the host scale with the originals kept.
void finishLoaded(LoadedImage& loaded, const std::string& name) {
    Image& image = loaded.image;
    // One or two channels mean grey, or grey with alpha. The grey flag is kept so that a later
    // save can write grey again.
    if (image.channels <= 2) {
        loaded.grey = true;
        if (image.depth == 16)
            image.samples16 = expandGrey(image.samples16, image.channels);
        else
            image.samples8 = expandGrey(image.samples8, image.channels);
        image.channels += 2;
    }
    checkExtent(image, name);
    // original16 keeps the file's own 16-bit values from before the conversion, so fileSamples16
    // can write unchanged samples back exactly.
    if (image.depth == 16) {
        loaded.original16 = image.samples16;
        for (auto& s : image.samples16) s = hostFromFile16(s);
    }
}

// The samples as the file will hold them: 16-bit originals where unchanged, 8 bits for JPEG, grey
// again for a grey source. `image` itself when it needs no change, else `storage`.
const Image& fileImageFor(const Image& image, FileFormat format, const LoadedImage* source, const std::string& name,
                          Image& storage) {
    if ((image.channels != 3 && image.channels != 4) || (image.depth != 8 && image.depth != 16))
        throw HostError(name, "only RGB and RGBA images of 8 or 16 bits can be written");
    checkExtent(image, name);
    if (!image.samplesMatchSize())
        throw HostError(name, "image buffer does not match its size");
    if (format == FileFormat::Jpeg && image.hasAlpha())
        throw HostError(name, "JPEG cannot hold the image's alpha channel (write PNG or TIFF)");

    const FileShape shape = fileShapeFor(image, format, source);
    const bool grey = shape.channels <= 2;
    // An 8-bit colour image needs no change, so the caller's image itself is returned and storage
    // is left untouched.
    if (image.depth == 8 && !grey) return image;
    Image& fileImage = storage;
    if (image.depth == 8) {
        fileImage = image;
    } else {
        fileImage = Image(image.width, image.height, image.channels, 16);
        // Originals are reused only when the source has the same width, height and channel count;
        // otherwise the sample positions would not correspond.
        const bool sameShape = source && source->image.width == image.width &&
                               source->image.height == image.height && source->image.channels == image.channels;
        fileImage.samples16 = fileSamples16(image, sameShape ? source->original16 : std::vector<std::uint16_t>{});
    }
    // fileShapeFor changes the depth only for JPEG, so this runs only for 16-bit images written as
    // JPEG. It converts from the host-scale samples of image, not from fileImage.
    if (shape.depth != image.depth) {
        // JPEG holds 8 bits: the host scale rounds to it.
        Image eight(image.width, image.height, image.channels, 8);
        for (std::size_t i = 0; i < eight.samples8.size(); ++i) eight.samples8[i] = detail::eightFromHost16(image.samples16[i]);
        fileImage = std::move(eight);
    }
    if (grey) {
        // Builds on fileImage, which may already be the 8-bit copy, so a grey JPEG comes out 8-bit
        // with one channel.
        Image collapsed(fileImage.width, fileImage.height, fileImage.channels - 2, fileImage.depth);
        if (fileImage.depth == 16)
            collapsed.samples16 = collapseToGrey(fileImage.samples16, fileImage.channels);
        else
            collapsed.samples8 = collapseToGrey(fileImage.samples8, fileImage.channels);
        fileImage = std::move(collapsed);
    }
    return fileImage;
}

}  // namespace

// An exact, case-sensitive match sets compression and returns true; on no match compression is
// left unchanged.
bool compressionFromName(std::string_view name, Compression& compression) {
    static constexpr std::pair<std::string_view, Compression> kNames[] = {
        {"fast", Compression::Fast}, {"default", Compression::Default}, {"small", Compression::Small}};
    for (const auto& [known, value] : kNames)
        if (name == known) return compression = value, true;
    return false;
}

// The comparison ignores case, so "PNG" and "Tiff" are accepted; format is left unchanged when
// nothing matches.
bool formatFromName(std::string_view given, FileFormat& format) {
    std::string name(given);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const FormatName& f : kFormatNames)
        if (name == f.name) {
            format = f.format;
            return true;
        }
    return false;
}

bool formatFromExtension(const fs::path& path, FileFormat& format) {
    const std::string ext = path.extension().string();
    // extension() keeps the dot, so ".JPG" becomes "JPG" and matches JPEG. A missing extension, or
    // a bare ".", gives false.
    return ext.size() > 1 && formatFromName(std::string_view(ext).substr(1), format);
}

std::string formatNames() {
    std::string names;
    // Every alias is listed separately, in table order: "png, tif, tiff, jpg, jpeg, pam".
    for (const FormatName& known : kFormatNames) names += (names.empty() ? "" : ", ") + std::string(known.name);
    return names;
}

std::string_view formatLabel(FileFormat format) {
    switch (format) {
        case FileFormat::Png: return "PNG";
        case FileFormat::Tiff: return "TIFF";
        case FileFormat::Jpeg: return "JPEG";
        case FileFormat::Pam: return "PAM";
    }
    // Reached only for a value that is none of the listed enumerators.
    return "?";
}

FileShape fileShapeFor(const Image& image, FileFormat format, const LoadedImage* source) {
    // A grey source goes back to grey for every format except PAM, which keeps RGB(A), and JPEG
    // always gets 8 bits. For example, a 16-bit grey PNG source saved as JPEG with 3 channels
    // gives the shape {1, 8}.
    const bool grey = source && source->grey && format != FileFormat::Pam;
    return {grey ? image.channels - 2 : image.channels, format == FileFormat::Jpeg ? 8 : image.depth};
}

namespace {

// The kinds --keep names, each one field of MetadataChoice: a new kind is one more line here.
struct MetadataKindName {
    std::string_view name;
    bool MetadataChoice::*kind;
};
// The member pointers let metadataChoiceFromNames set the matching field from a word, without a
// branch per kind.
constexpr MetadataKindName kMetadataKinds[] = {{"icc", &MetadataChoice::icc},
                                               {"exif", &MetadataChoice::exif},
                                               {"xmp", &MetadataChoice::xmp},
                                               {"iptc", &MetadataChoice::iptc},
                                               {"text", &MetadataChoice::text}};

// What a file of `format` keeps of `m` under `choice` (which keeps something). The orientation
// goes where the target holds it whatever else is dropped: the TIFF tag, else an EXIF block of
// its own when the EXIF is not kept (or the source had none: a TIFF's tag alone).
Metadata selectMetadata(const Metadata& m, const MetadataChoice& choice, FileFormat format) {
    Metadata kept;
    // Resolution and the PNG background colour are kept under every choice.
    kept.resolution = m.resolution;
    kept.pngBackground = m.pngBackground;
    // Keeping the ICC profile also keeps the other colour descriptions that PNG and TIFF carry.
    if (choice.icc) {
        kept.icc = m.icc;
        kept.pngGamma = m.pngGamma;
        kept.pngChromaticities = m.pngChromaticities;
        kept.pngSrgbIntent = m.pngSrgbIntent;
        kept.tiffWhitePoint = m.tiffWhitePoint;
        kept.tiffPrimaries = m.tiffPrimaries;
    }
    if (choice.exif) kept.exif = m.exif;
    if (choice.xmp) kept.xmp = m.xmp;
    if (choice.iptc) kept.iptc = m.iptc;
    if (choice.text) {
        kept.texts = m.texts;
        kept.pngModified = m.pngModified;
    }
    const int orientation = shownOrientation(m);
    // The orientation is recorded when the source had an explicit value or its EXIF gives anything
    // other than 1.
    if (m.orientation || orientation != 1) kept.orientation = std::uint16_t(orientation);
    // For example, a JPEG with EXIF orientation 6 saved to PNG without keeping EXIF gets an EXIF
    // block carrying only orientation 6. A TIFF target instead takes it through kept.orientation.
    if (format != FileFormat::Tiff && kept.exif.empty() && orientation != 1)
        kept.exif = detail::exifOfOrientation(orientation);
    return kept;
}

}  // namespace

int shownOrientation(const Metadata& m) {
    // An explicit value outside 1..8 is ignored and the EXIF is consulted instead; when that
    // yields 0, orientation 1 is assumed.
    if (m.orientation && *m.orientation >= 1 && *m.orientation <= 8) return *m.orientation;
    const int fromExif = detail::exifOrientation(m.exif);
    return fromExif != 0 ? fromExif : 1;
}

bool metadataChoiceFromNames(std::string_view list, MetadataChoice& choice, std::string& unknown) {
    // Words are applied left to right onto an empty choice. "all" replaces the choice with a
    // default MetadataChoice, and "none" changes nothing, so "icc,none" still keeps ICC. An empty
    // word, as in "icc,," or an empty list, counts as unknown.
    MetadataChoice chosen = MetadataChoice::none();
    std::size_t from = 0;
    while (true) {
        const std::size_t comma = list.find(',', from);
        const std::string_view word = list.substr(from, comma == std::string_view::npos ? list.npos : comma - from);
        const auto known = std::find_if(std::begin(kMetadataKinds), std::end(kMetadataKinds),
                                        [&](const MetadataKindName& k) { return k.name == word; });
        if (known != std::end(kMetadataKinds))
            chosen.*(known->kind) = true;
        else if (word == "all")
            chosen = MetadataChoice{};
        else if (word != "none") {
            // On failure choice is left unchanged and unknown names the offending word.
            unknown = std::string(word);
            return false;
        }
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    choice = chosen;
    return true;
}

std::string metadataChoiceNames() {
    std::string names;
    for (const MetadataKindName& k : kMetadataKinds) names += std::string(k.name) + ", ";
    // For example, "icc, exif, xmp, iptc, text, all, none".
    return names + "all, none";
}

std::string extensionFor(FileFormat format) {
    // The first name of a format is its extension.
    for (const FormatName& known : kFormatNames)
        if (known.format == format) return std::string(known.name);
    // Empty for a format that has no entry in the table.
    return {};
}

namespace detail {

WriteContext writeContextFor(const LoadedImage* source, const SaveOptions& options, FileFormat format) {
    WriteContext context;
    context.compression = options.compression;
    const bool fromJpeg = source && source->format == FileFormat::Jpeg;
    // Quality comes from the explicit option, else from a JPEG source whose quality is known
    // (nonzero), else from kDefaultJpegQuality.
    context.quality = options.quality.value_or(fromJpeg && source->jpegQuality ? source->jpegQuality : kDefaultJpegQuality);
    context.progressive = options.progressive || (fromJpeg && source->jpegProgressive);
    if (source) {
        context.tiffCompression = source->tiffCompression;
        context.tiffLayout = source->tiffLayout;
        if (options.keep.any()) {
            // metadata points into kept, and the shared pointer keeps that Metadata alive in every
            // copy of the context.
            context.kept = std::make_shared<const Metadata>(selectMetadata(source->metadata, options.keep, format));
            context.metadata = context.kept.get();
        }
        if (fromJpeg) context.jpegLumaSampling = source->jpegLumaSampling;
    }
    // An explicit sampling option overrides the one taken from a JPEG source.
    if (options.jpegSampling) context.jpegLumaSampling = *options.jpegSampling;
    return context;
}

void addExifAfterTiff(int kept, const std::string& name, const Metadata& metadata) {
    // The deleter closes kept on every exit, including when addExifToTiffFile throws; a negative
    // value, meaning dup failed, is never closed.
    const std::unique_ptr<const int, void (*)(const int*)> keptOpen(&kept, [](const int* k) {
        if (*k >= 0) ::close(*k);
    });
    if (kept < 0) throw HostError(name, "cannot write EXIF into TIFF: no descriptor left");
    // Going through the descriptor path means the EXIF goes into the file the TIFF writer
    // finished, not into whatever the name points to by then.
    addExifToTiffFile(descriptorPath(kept), name, metadata.exif, metadata.iptc);
}

void fileSamples16(const std::uint16_t* host, const std::uint16_t* original, std::uint16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t h = host[i];
        // When a host value maps back from the stored original, that original is written, so
        // untouched samples keep their exact file values; edited samples are converted afresh.
        // original may be null.
        out[i] = original && hostFromFile16(original[i]) == h ? original[i] : fileFromHost16(h);
    }
}

WriteStream openWriteStream(int fd, const std::string& name) {
    // On success the stream owns fd. On failure fd is closed here, so the caller never has to
    // close it.
    WriteStream file(::fdopen(fd, "wb"), &std::fclose);
    if (!file) {
        ::close(fd);
        throw HostError(name, "cannot open output file");
    }
    return file;
}

void closeWriteStream(WriteStream file, const std::string& name) {
    // The flush result is taken before fclose, so a write error is reported even when the close
    // succeeds. release() keeps the deleter from closing the stream a second time.
    const bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
    if (std::fclose(file.release()) != 0 || !flushed) throw HostError(name, "cannot write file (disk full?)");
}

void checkDeclaredSize(const std::string& name, std::uint64_t width, std::uint64_t height, int channels,
                       int bytesPerSample, const ReadLimits& limits, std::uint64_t maxRatio,
                       std::uint64_t storedBytes, std::uint64_t decoderBytes) {
    if (width == 0 || height == 0) throw HostError(name, "image is empty");
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width > std::uint64_t(kMaxFileExtent) || height > std::uint64_t(kMaxFileExtent))
        throw HostError(name, "image of " + size + " pixels is larger than " + std::to_string(kMaxFileExtent) +
                                  " in a dimension");
    // Each dimension is at most kMaxFileExtent here, so the product cannot overflow.
    const std::uint64_t pixels = width * height;
    const std::string limit = "the limit of " + std::to_string(limits.maxPixels) + " pixels (--max-pixels)";
    // When no earlier pages were counted, the message names only this image rather than a page
    // range.
    if (limits.pixelsBefore == 0 && pixels > limits.maxPixels)
        throw HostError(name, "image of " + size + " pixels is over " + limit);
    // At most 1000 pages of at most 10^12 pixels: the sum stays far from overflowing.
    if (limits.pixelsBefore + pixels > limits.maxPixels)
        throw HostError(name, "pages 1 to " + std::to_string(limits.page) + " hold " +
                                  std::to_string(limits.pixelsBefore + pixels) + " pixels (page " +
                                  std::to_string(limits.page) + ": " + size + "), over " + limit);
    const std::uint64_t bytes = pixels * std::uint64_t(channels) * std::uint64_t(bytesPerSample);
    // The decoder's worst case, plus a little for the headers of a tiny file.
    if ((storedBytes ? storedBytes : bytes) > (limits.fileSize + 1024) * maxRatio)
        throw HostError(name, "a file of " + std::to_string(limits.fileSize) + " bytes cannot hold an image of " +
                                  size + " pixels (broken or hostile file)");
    // The host image as RGB(A), and the file's own samples of a 16-bit picture.
    limits.declaredSize = size;
    limits.declaredBytes = pixels * std::uint64_t(std::max(channels, 3)) * std::uint64_t(bytesPerSample) *
                           std::uint64_t(bytesPerSample);
    // The file's pixels, the host image as RGB(A), the filtered copy and the encoder's rows.
    const std::uint64_t needed = (limits.wholeImage ? pixels * 4 * std::uint64_t(bytesPerSample) * 4 : 0) + decoderBytes;
#ifndef _WIN32
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    // Compared with physical memory; if sysconf cannot report it, the check is skipped.
    if (pages > 0 && pageSize > 0 && needed > std::uint64_t(pages) * std::uint64_t(pageSize))
        throw HostError(name, "image of " + size + " pixels needs about " + std::to_string(needed >> 20) +
                                  " MB, more than this machine's memory");
#else
    (void)needed;
#endif
}

}  // namespace detail

namespace {

// Tells the format by the first bytes and reads the file with its reader.
LoadedImage readOpened(std::FILE* file, const std::string& tiffPath, const std::string& name,
                       const detail::ReadLimits& limits) {
    unsigned char magic[8] = {};
    // Up to eight bytes are read for the test, and the rewind puts the reader back at the start of
    // the file.
    const std::size_t got = std::fread(magic, 1, sizeof magic, file);
    if (got == 0) throw HostError(name, "file is empty");
    std::rewind(file);

    static const unsigned char pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool isPng = got == 8 && std::memcmp(magic, pngMagic, 8) == 0;
    // "II" is little-endian and "MM" big-endian; 42 (classic) or 43 follows in that byte order.
    const bool isTiff = got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && (magic[2] == 42 || magic[2] == 43) && magic[3] == 0) ||
                                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43)));
    const bool isJpeg = got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
    // PAM is "P7" followed by whitespace.
    const bool isPam = got >= 3 && magic[0] == 'P' && magic[1] == '7' && std::isspace(magic[2]);
    LoadedImage loaded;
    if (isPam) {
        loaded.format = FileFormat::Pam;
        loaded.image = detail::readPam(file, name, limits);
    } else if (isPng) {
        loaded.format = FileFormat::Png;
        detail::readPng(file, name, limits, loaded);
    } else if (isJpeg) {
        loaded.format = FileFormat::Jpeg;
        detail::readJpeg(file, name, limits, loaded);
    } else if (isTiff) {
        loaded.format = FileFormat::Tiff;
        try {
            // TIFF is read through tiffPath rather than file because the library opens the file
            // itself.
            detail::readTiff(tiffPath, limits, loaded);
        } catch (const HostError& e) {
            if (tiffPath == name) throw;
            throw HostError(name, e.reason());  // not the /proc path it was read by
        }
    } else {
        throw HostError(name, "not a PNG, TIFF or JPEG file (nor a PAM file)");
    }
    finishLoaded(loaded, name);
    // Every further page of a multi-page file gets the same widening and scale change as the
    // first.
    for (LoadedImage& page : loaded.pages) finishLoaded(page, name);
    return loaded;
}

// Reads an open file of `fileSize` bytes; TIFF is read again by `tiffPath` (libtiff and exiv2
// open files themselves), so `file` must stay open meanwhile when that names it.
LoadedImage loadOpened(std::FILE* file, std::uint64_t fileSize, const std::string& tiffPath, const std::string& name,
                       const LoadOptions& options) {
    // limits is declared outside the try so that the declared size and byte count recorded by the
    // readers are still available when reporting a memory shortage.
    detail::ReadLimits limits;
    limits.maxPixels = options.maxPixels;
    limits.fileSize = fileSize;
    try {
        return readOpened(file, tiffPath, name, limits);
    } catch (const std::exception& e) {
        // Other exceptions pass through unchanged. A memory shortage is reported with the declared
        // size when a reader recorded one, else as reading "the file".
        if (!isMemoryShortage(e)) throw;
        const std::string what = "reading the " + (limits.declaredSize.empty() ? "file" : limits.declaredSize + " image");
        throw HostError(name, notEnoughMemory(what, limits.declaredBytes, e));
    }
}

// Reads what `spool` staged in an unnamed file (standard input, a pipe): the copy's size bounds
// the picture as a file's does, and it can be read again from the start.
template <typename Spool>
LoadedImage loadStaged(const std::string& name, const LoadOptions& options, Spool spool) {
    int fd = -1;
    try {
        fd = spool();
    } catch (const vek::filesystem::FileException& e) {
        throw HostError(name, e.reason());
    }
    // The FILE now owns fd, so closing it also closes fd.
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        throw HostError(name, std::string("cannot read: ") + std::strerror(errno));
    }
#ifdef _WIN32
    const long long length = ::_filelengthi64(fd);
    // A length that cannot be determined becomes 0.
    const std::uint64_t size = length > 0 ? std::uint64_t(length) : 0;
#else
    struct stat st {};
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
#endif
    return loadOpened(file.get(), size, descriptorPath(fd), name, options);
}

}  // namespace

LoadedImage loadImage(const fs::path& path, const LoadOptions& options) {
    // The name "-" stands for standard input.
    if (path == "-")
        return loadStaged("standard input", options,
                          [] { return vek::filesystem::spoolStandardInput(kMaxStandardInputBytes); });
    const std::string name = path.string();
    std::error_code ec;
    // ec is not checked, so a path whose type cannot be determined falls through to fopen, which
    // reports its own error.
    if (fs::is_directory(path, ec)) throw HostError(name, "is a directory");
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
    if (!file) throw HostError(name, std::string("cannot open: ") + std::strerror(errno));
#ifndef _WIN32
    // A pipe (process substitution, a FIFO) cannot go back to the start once its format was told.
    struct stat st {};
    if (::fstat(::fileno(file.get()), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return loadStaged(name, options, [&] {
            return vek::filesystem::spoolStream(::fileno(file.get()), name, kMaxStandardInputBytes);
        });
#endif
    std::uint64_t size = 0;
    // size stays 0 when it cannot be determined.
    if (const auto bytes = fs::file_size(path, ec); !ec) size = bytes;
    // Here the TIFF reader reopens the file by its plain name.
    return loadOpened(file.get(), size, name, name, options);
}

std::vector<std::uint16_t> fileSamples16(const Image& image, const std::vector<std::uint16_t>& original16) {
    std::vector<std::uint16_t> out(image.sampleCount());
    const std::vector<std::uint16_t> widened = image.depth == 16 ? std::vector<std::uint16_t>() : image.widened();
    // original16 is used only when its length equals the output's sample count; an 8-bit image is
    // widened first.
    detail::fileSamples16(image.depth == 16 ? image.samples16.data() : widened.data(), original16.size() == out.size() ? original16.data() : nullptr, out.data(),
                          out.size());
    return out;
}

void encodeImage(int fd, const std::string& name, const Image& image, FileFormat format, const LoadedImage* source,
                 const SaveOptions& options, const std::vector<Image>& morePages) {
    // A negative fd means the caller's open or dup failed, and errno still describes that failure.
    if (fd < 0) throw HostError(name, std::string("cannot write file: ") + std::strerror(errno));
    Image converted;
    std::vector<Image> convertedPages(morePages.size());
    std::vector<detail::TiffPage> tiffPages;
    detail::WriteContext context;
    // Every step that can throw before a writer takes fd is inside this try, so the catch closes
    // fd exactly once before rethrowing.
    try {
        if (!morePages.empty() && format != FileFormat::Tiff)
            throw HostError(name, "only TIFF holds the image's " + std::to_string(morePages.size() + 1) +
                                      " pages (write .tif)");
        // Each further page needs its source page for its own originals and write context.
        if (!morePages.empty() && (!source || source->pages.size() != morePages.size()))
            throw HostError(name, "every page needs the page it was read from");
        const Image& fileImage = fileImageFor(image, format, source, name, converted);
        context = detail::writeContextFor(source, options, format);
        // The first page's context is also the one the PNG and JPEG writers use and the one the
        // EXIF decision below reads.
        tiffPages.push_back({&fileImage, context});
        for (std::size_t i = 0; i < morePages.size(); ++i)
            tiffPages.push_back({&fileImageFor(morePages[i], format, &source->pages[i], name, convertedPages[i]),
                                 detail::writeContextFor(&source->pages[i], options, format)});
    } catch (...) {
        ::close(fd);
        throw;
    }
    const Image& fileImage = *tiffPages.front().image;
    if (format == FileFormat::Pam) {
        std::FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) ::close(fd);
        detail::writePam(file, name, fileImage);
    } else if (format == FileFormat::Png) {
        detail::writePng(fd, name, fileImage, context);
    } else if (format == FileFormat::Jpeg) {
        detail::writeJpeg(fd, name, fileImage, context);
    } else if (context.metadata && !context.metadata->exif.empty()) {
        // exiv2 adds the EXIF directory to the finished file, which it opens by name: keep a
        // descriptor of it open past the writer's.
        const int kept = ::dup(fd);
        try {
            detail::writeTiff(fd, name, tiffPages);
        } catch (...) {
            if (kept >= 0) ::close(kept);
            throw;
        }
        detail::addExifAfterTiff(kept, name, *context.metadata);
    } else {
        detail::writeTiff(fd, name, tiffPages);
    }
}

void saveImage(const fs::path& path, const Image& image, FileFormat format, const LoadedImage* source,
               const SaveOptions& options, const std::vector<Image>& morePages) {
    const std::string name = path.string();
    try {
        vek::filesystem::OutputFile file(path);
        // encodeImage owns the duplicate it is given, while the OutputFile keeps its own
        // descriptor. commit is reached only after encodeImage returns normally.
        encodeImage(::dup(file.fd()), name, image, format, source, options, morePages);
        file.commit();
    } catch (const vek::filesystem::FileException& e) {
        throw HostError(name, e.reason());
    }
}

}  // namespace noctiva::host
