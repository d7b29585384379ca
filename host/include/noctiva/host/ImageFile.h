// PNG, TIFF and PAM files, 8 or 16 bits per channel, RGB or RGBA (the Windows host: PAM only).
//
// A 16-bit file keeps its original samples beside the host image. On output, every sample whose
// host value still equals the value it was loaded as is written with its original file value, so
// a filter that leaves a sample alone never changes it by the 16 -> 15 bit round trip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "noctiva/host/Image.h"

namespace noctiva::host {

enum class FileFormat { Png, Tiff, Pam };

struct LoadedImage {
    Image image;
    FileFormat format = FileFormat::Png;
    std::vector<std::uint16_t> original16;  // 16-bit files only: the file's samples, image order
};

// Throws HostError naming the file and the reason (unreadable, broken, unsupported layout).
// "-" reads standard input (staged in an unnamed file, at most 4 GiB); the format is told by the
// content, as for every file.
LoadedImage loadImage(const std::filesystem::path& path);

// Writes through the safe output writer (a fresh temporary file beside the target, renamed over
// it: see vek::filesystem::OutputFile), so a failure never leaves a partial file and only a
// regular file is ever replaced; "-" is standard output. `source` (optional) supplies the
// original 16-bit samples.
void saveImage(const std::filesystem::path& path, const Image& image, FileFormat format,
               const LoadedImage* source = nullptr);

// Encodes `image` into the open file `fd`, which it consumes (closes) in every case; `name`
// is for messages. For callers that stage several files before putting them in place.
void encodeImage(int fd, const std::string& name, const Image& image, FileFormat format,
                 const LoadedImage* source = nullptr);

// Format from the file name's extension or from a `--format` name: "png", "tif", "tiff", "pam"
// (any case). Returns false for anything else.
bool formatFromExtension(const std::filesystem::path& path, FileFormat& format);
bool formatFromName(std::string_view name, FileFormat& format);
// The known names, comma-separated, for messages and help.
std::string formatNames();

// The file samples to write for a 16-bit image (see above). Exposed for the tests.
std::vector<std::uint16_t> fileSamples16(const Image& image, const std::vector<std::uint16_t>& original16);

// A library the file formats use: the version its headers had at build time and the version
// loaded now (they differ when the system library was upgraded since).
struct LibraryVersion {
    std::string name, builtWith, running;
};
// libpng, libtiff and zlib; none on a build that reads and writes only PAM.
std::vector<LibraryVersion> imageLibraryVersions();

}  // namespace noctiva::host
