// Format back ends of ImageFile.cpp. Each throws HostError(name, reason) on failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "noctiva/host/ImageFile.h"

namespace noctiva::host::detail {

struct ReadLimits {
    std::uint64_t maxPixels = kDefaultMaxPixels;
    std::uint64_t fileSize = 0;
};

// Called by every reader once the header is known and before the pixels are allocated: refuses a
// size over the pixel limit, over 32767 a side, beyond the machine's memory, or more than
// `maxRatio` times the file's bytes (what its compression can plausibly expand to).
// `storedBytes` (when not 0) is what the compressed data expands to before palettes and low bit
// depths are widened, for the ratio check.
void checkDeclaredSize(const std::string& name, std::uint64_t width, std::uint64_t height, int channels,
                       int bytesPerSample, const ReadLimits& limits, std::uint64_t maxRatio,
                       std::uint64_t storedBytes = 0);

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
    int quality = kDefaultJpegQuality;
    std::array<int, 2> jpegLumaSampling{1, 1};
    Compression compression = Compression::Default;
    int tiffCompression = 0;  // the input TIFF's, 0 for none
};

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

}  // namespace noctiva::host::detail
