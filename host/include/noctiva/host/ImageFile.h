// PNG, TIFF, JPEG and PAM files, 8 or 16 bits per channel (the Windows host: PAM only).
//
// Grey and grey+alpha files are served as RGB(A) and written back grey; palette PNGs are expanded.
// A 16-bit file keeps its original samples beside the host image. On output, every sample whose
// host value still equals the value it was loaded as is written with its original file value, so
// a filter that leaves a sample alone never changes it by the 16 -> 15 bit round trip.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "noctiva/host/Image.h"

namespace noctiva::host {

enum class FileFormat { Png, Tiff, Pam, Jpeg };

constexpr int kDefaultJpegQuality = 92;
// The widest or tallest image a file may declare. Larger than the module's 16-bit rectangles: such
// an image is filtered window by window (WindowedRun.h). The bound keeps row sizes far from 32 bits.
constexpr int kMaxFileExtent = 1'000'000;
// 1 gigapixel: a 32767 x 32767 image is over it, every camera's is far below.
constexpr std::uint64_t kDefaultMaxPixels = 1'000'000'000;

// What a file says beside its pixels. Copied to the output where the target format can hold it;
// the blocks are kept as bytes, never interpreted (an EXIF orientation stays as it is).
struct Metadata {
    enum class Unit { None, Inch, Centimetre };  // None: the numbers give only the aspect
    struct Resolution {
        double x = 0, y = 0;
        Unit unit = Unit::None;
        bool operator==(const Resolution&) const = default;
    };
    std::vector<std::uint8_t> icc;
    std::vector<std::uint8_t> exif;  // TIFF-structured, as after "Exif\0\0" in a JPEG
    std::string xmp;
    std::vector<std::uint8_t> iptc;  // IPTC-IIM records
    std::optional<Resolution> resolution;
    std::optional<std::uint16_t> orientation;  // a TIFF's own orientation tag
    // Texts by keyword. TIFF: "Description", "Author" and "Copyright"; JPEG: "Comment".
    std::vector<std::pair<std::string, std::string>> texts;
    // PNG colour chunks (fixed point x 100000), written to PNG only.
    std::optional<std::int32_t> pngGamma;
    std::optional<std::array<std::int32_t, 8>> pngChromaticities;
    std::optional<int> pngSrgbIntent;
    bool operator==(const Metadata&) const = default;
};

struct LoadedImage {
    Image image;
    FileFormat format = FileFormat::Png;
    std::vector<std::uint16_t> original16;  // 16-bit files only: the file's samples, image order
    bool grey = false;                      // the file is grey (+ alpha); `image` holds it as RGB(A)
    std::array<int, 2> jpegLumaSampling{1, 1};  // a JPEG's luma sampling factors (2,2 for 4:2:0)
    int jpegQuality = 0;                         // a JPEG's quality as its luminance table tells (0: unknown)
    bool jpegProgressive = false;
    int tiffCompression = 0;                     // a TIFF's compression tag (1 none, 5 LZW, 8 deflate, ...)
    Metadata metadata;
    std::vector<LoadedImage> pages;  // a TIFF's pages after the first, each as read on its own
};

struct LoadOptions {
    std::uint64_t maxPixels = kDefaultMaxPixels;
};

// PNG: libdeflate level 1, 3 (files within 2% of what libpng's defaults give) or 9. TIFF: Default keeps the input TIFF's compression
// where it is none, LZW, deflate or PackBits (else deflate); Fast and Small are deflate at 1 and 9.
enum class Compression { Default, Fast, Small };

struct SaveOptions {
    // JPEG, 1..100. Unset: a JPEG source's own quality, else kDefaultJpegQuality.
    std::optional<int> quality;
    bool strip = false;  // write no metadata
    Compression compression = Compression::Default;
    // JPEG: progressive even when the source is not (a progressive JPEG source is written progressive).
    bool progressive = false;
    // JPEG: the luma sampling factors ({1, 1} 4:4:4, {2, 1} 4:2:2, {2, 2} 4:2:0). Unset: a JPEG
    // source's own, else 4:4:4.
    std::optional<std::array<int, 2>> jpegSampling = std::nullopt;
};

// Throws HostError naming the file and the reason (unreadable, broken, unsupported layout, over
// the pixel limit, counting every page, or larger than the file can hold). Nothing large is
// allocated before the declared size has passed those checks. "-" reads standard input (staged in
// an unnamed file, at most 4 GiB, whose size bounds the picture as a file's does); the format is
// told by the content, as for every file.
LoadedImage loadImage(const std::filesystem::path& path, const LoadOptions& options = {});

// Writes through the safe output writer (a fresh temporary file beside the target, renamed over
// it: see vek::filesystem::OutputFile), so a failure never leaves a partial file and only a
// regular file is ever replaced; "-" is standard output. `source` (optional) supplies the
// original 16-bit samples, the grey layout, the JPEG sampling and the metadata. `morePages`
// follow `image` as pages of a TIFF, each with `source->pages` of the same index as its source;
// other formats refuse them.
void saveImage(const std::filesystem::path& path, const Image& image, FileFormat format,
               const LoadedImage* source = nullptr, const SaveOptions& options = {},
               const std::vector<Image>& morePages = {});

// Encodes as saveImage does into the open file `fd`, which it consumes (closes) in every case;
// `name` is for messages. For callers that stage several files before putting them in place.
// A TIFF with EXIF is finished by reopening `fd`'s file through /proc/self/fd.
void encodeImage(int fd, const std::string& name, const Image& image, FileFormat format,
                 const LoadedImage* source = nullptr, const SaveOptions& options = {},
                 const std::vector<Image>& morePages = {});

// Format from the file name's extension or from a `--format` name: "png", "tif", "tiff", "jpg",
// "jpeg", "pam" (any case). Returns false for anything else.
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
// libpng, libtiff, zlib and exiv2 (libjpeg tells no version at run time); none on a build that
// reads and writes only PAM.
std::vector<LibraryVersion> imageLibraryVersions();

}  // namespace noctiva::host
