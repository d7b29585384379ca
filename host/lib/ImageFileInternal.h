// Format back ends of ImageFile.cpp. Each throws HostError(name, reason) on failure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "noctiva/host/ImageFile.h"

namespace noctiva::host::detail {

struct ReadLimits {
    std::uint64_t maxPixels = kDefaultMaxPixels;
    // A multi-page file's pages before this one: their pixels count towards maxPixels.
    std::uint64_t pixelsBefore = 0;
    int page = 1;
    std::uint64_t fileSize = 0;
    // A streamed read holds a few hundred rows, not the picture: the machine's memory is no bound.
    bool wholeImage = true;
    // What checkDeclaredSize last passed, for the message when memory runs out while reading.
    mutable std::string declaredSize;
    mutable std::uint64_t declaredBytes = 0;
};

// Called by every reader once the header is known and before the pixels are allocated: refuses a
// size over the pixel limit, over 32767 a side, beyond the machine's memory, or more than
// `maxRatio` times the file's bytes (what its compression can plausibly expand to).
// `storedBytes` (when not 0) is what the compressed data expands to before palettes and low bit
// depths are widened, for the ratio check. `decoderBytes` is what the decoder holds for the whole
// image however the rows are read (a JPEG of several scans: its coefficients).
void checkDeclaredSize(const std::string& name, std::uint64_t width, std::uint64_t height, int channels,
                       int bytesPerSample, const ReadLimits& limits, std::uint64_t maxRatio,
                       std::uint64_t storedBytes = 0, std::uint64_t decoderBytes = 0);

// The shape of the pixels a file holds: 1 to 4 channels of 8 or 16 bits.
struct RowShape {
    int width = 0, height = 0, channels = 0, depth = 8;
    std::size_t rowBytes() const { return std::size_t(width) * std::size_t(channels) * std::size_t(depth / 8); }
    static RowShape of(const Image& image) { return {image.width, image.height, image.channels, image.depth}; }
};

// A file's pixels a run of rows at a time, top to bottom, as the file holds them (1 to 4
// channels; 16-bit samples as native uint16). Throws HostError when the file turns out broken.
class RowDecoder {
public:
    virtual ~RowDecoder() = default;
    virtual void read(std::uint8_t* rows, int count) = 0;
    // Rows the file decodes at a time (a TIFF's strip), 0 when any count suits as well.
    virtual int rowsPerRead() const { return 0; }
};

// Frees a C library's state when its owner goes. As the owner's last member it also runs when the
// owner's constructor throws, which skips the owner's own destructor.
class ReleaseOnExit {
public:
    ReleaseOnExit(void (*release)(void*), void* state) : release_(release), state_(state) {}
    ~ReleaseOnExit() { release_(state_); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    void (*release_)(void*);
    void* state_;
};

// Writes rows in the decoder's layout, top to bottom; `finish` completes the file after the last.
class RowEncoder {
public:
    virtual ~RowEncoder() = default;
    virtual void write(const std::uint8_t* rows, int count) = 0;
    virtual void finish() = 0;
};

// Row decoders: each reads the header and the metadata into `out` (its image gets the size, the
// file's channels and depth, but no samples) and checks the declared size. Null where the file
// cannot be read a row at a time in order without losing anything (a TIFF of several pages). A PNG's
// texts or EXIF that follow its pixels are read first from their chunks alone (the pixel data is
// not inflated for them); with `wholeFileOnly` they are read after the last row.
std::unique_ptr<RowDecoder> pngRowDecoder(std::FILE* file, const std::string& name, const ReadLimits& limits,
                                          LoadedImage& out, bool wholeFileOnly = false);
std::unique_ptr<RowDecoder> jpegRowDecoder(std::FILE* file, const std::string& name, const ReadLimits& limits,
                                           LoadedImage& out);
std::unique_ptr<RowDecoder> tiffRowDecoder(const std::string& path, const ReadLimits& limits, LoadedImage& out);

// Readers fill image (1 to 4 channels, file values), grey flag, sampling and metadata of `out`
// (the TIFF reader also its further pages).
void readPng(std::FILE* file, const std::string& name, const ReadLimits& limits, LoadedImage& out);
void readTiff(const std::string& path, const ReadLimits& limits, LoadedImage& out);
void readJpeg(std::FILE* file, const std::string& name, const ReadLimits& limits, LoadedImage& out);
Image readPam(std::FILE* file, const std::string& name, const ReadLimits& limits);

// A writer's stream over the temporary file's descriptor, closed with every error checked.
using WriteStream = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
WriteStream openWriteStream(int fd, const std::string& name);  // closes `fd` when it fails
void closeWriteStream(WriteStream file, const std::string& name);

struct WriteContext {
    const Metadata* metadata = nullptr;  // null: none written
    std::shared_ptr<const Metadata> kept;  // what `metadata` points to, when chosen from the source's
    int quality = kDefaultJpegQuality;
    std::array<int, 2> jpegLumaSampling{1, 1};
    bool progressive = false;
    Compression compression = Compression::Default;
    int tiffCompression = 0;  // the input TIFF's, 0 for none
    TiffLayout tiffLayout;    // the input TIFF's
};

// Row encoders over `fd` (consumed in every case) for pixels of `shape` in file values.
std::unique_ptr<RowEncoder> pngRowEncoder(int fd, const std::string& name, const RowShape& shape,
                                          const WriteContext& context);
std::unique_ptr<RowEncoder> jpegRowEncoder(int fd, const std::string& name, const RowShape& shape,
                                           const WriteContext& context);
std::unique_ptr<RowEncoder> tiffRowEncoder(int fd, const std::string& name, const RowShape& shape,
                                           const WriteContext& context);

// Grey (+ alpha) pixels repeated into RGB(A), and RGB(A) back to grey (+ alpha) by the rounded
// mean, so three equal samples give that sample. `channels` is the narrower side's (1 or 2).
template <typename T>
void expandGrey(const T* in, T* out, std::size_t pixels, int channels) {
    for (std::size_t p = 0; p < pixels; ++p, in += channels) {
        *out++ = in[0];
        *out++ = in[0];
        *out++ = in[0];
        if (channels == 2) *out++ = in[1];
    }
}
template <typename T>
void collapseToGrey(const T* in, T* out, std::size_t pixels, int channels) {
    for (std::size_t p = 0; p < pixels; ++p, in += channels + 2) {
        *out++ = T((std::uint32_t(in[0]) + in[1] + in[2] + 1) / 3);
        if (channels == 2) *out++ = in[3];
    }
}
// A 16-bit host sample as JPEG's 8 bits, rounded.
inline std::uint8_t eightFromHost16(std::uint16_t h) {
    return std::uint8_t((std::min<std::uint32_t>(h, kHost16Max) * 255u + 16384u) / 32768u);
}
// The file sample for each host sample: the original where the host value is still the one it
// was loaded as (`original` may be null: none kept).
void fileSamples16(const std::uint16_t* host, const std::uint16_t* original, std::uint16_t* out, std::size_t count);

// Everything a written file of `format` needs besides its pixels, from the file it was read from.
WriteContext writeContextFor(const LoadedImage* source, const SaveOptions& options, FileFormat format);
// A TIFF with EXIF gets it once the file is complete: exiv2 reopens the file by the descriptor
// `kept` (a duplicate of the writer's, closed here in every case).
void addExifAfterTiff(int kept, const std::string& name, const Metadata& metadata);

// `image` holds file values, 1 to 4 channels (PAM: 3 or 4); the file descriptor is consumed
// (closed) in every case.
void writePng(int fd, const std::string& name, const Image& image, const WriteContext& context);
struct TiffPage {
    const Image* image;
    WriteContext context;
};
void writeTiff(int fd, const std::string& name, const std::vector<TiffPage>& pages);
void writeJpeg(int fd, const std::string& name, const Image& image, const WriteContext& context);
// Takes ownership of `file` (binary mode) and closes it in every case.
void writePam(std::FILE* file, const std::string& name, const Image& image);

// EXIF of a TIFF lives in its own directory: read it as a TIFF-structured block, and write a
// block into a finished TIFF file. Empty when there is none or it cannot be read.
std::vector<std::uint8_t> exifFromTiffFile(const std::string& path);
void addExifToTiffFile(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& exif,
                       const std::vector<std::uint8_t>& iptc);
// The orientation an EXIF block states (1 to 8), 0 when it states none or cannot be read; and a
// block that states only `orientation`.
int exifOrientation(const std::vector<std::uint8_t>& exif);
std::vector<std::uint8_t> exifOfOrientation(int orientation);

}  // namespace noctiva::host::detail
