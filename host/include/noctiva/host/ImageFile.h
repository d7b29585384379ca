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
constexpr int kMinJpegQuality = 1, kMaxJpegQuality = 100;
// The widest or tallest image a file may declare. Larger than the module's 16-bit rectangles: such
// an image is filtered window by window (WindowedRun.h). The bound keeps row sizes far from 32 bits.
constexpr int kMaxFileExtent = 1'000'000;
// 1 gigapixel: a 32767 x 32767 image is over it, every camera's is far below.
constexpr std::uint64_t kDefaultMaxPixels = 1'000'000'000;

// What a file says beside its pixels. Copied to the output where the target format can hold it
// (as far as SaveOptions::keep asks); the blocks are kept as bytes, never rewritten (an EXIF
// orientation stays as it is).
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
    // PNG's background colour (bKGD) as RGB samples at `depth` bits; written to PNG only, scaled to
    // the written depth (grey files get the red sample).
    struct Background {
        std::array<std::uint16_t, 3> rgb{};
        int depth = 8;
        bool operator==(const Background&) const = default;
    };
    std::optional<Background> pngBackground;
    // The PNG had a time of last change (tIME): the written PNG gets one, the time of writing.
    bool pngModified = false;
    // TIFF's white point (x, y) and primary chromaticities (red, green, blue x, y); TIFF only.
    std::optional<std::array<float, 2>> tiffWhitePoint;
    std::optional<std::array<float, 6>> tiffPrimaries;
    bool operator==(const Metadata&) const = default;
};

// How a TIFF page lies in its file and where it stands among the file's pages: kept when the page
// is written as TIFF, with or without its metadata.
struct TiffLayout {
    std::uint32_t tileWidth = 0, tileHeight = 0;             // 0: strips
    bool separatePlanes = false;                             // each channel in strips or tiles of its own
    std::optional<std::array<std::uint16_t, 2>> pageNumber;  // this page, of how many (0: not told)
    std::optional<std::uint32_t> subfileType;                // NewSubfileType's bits
    bool operator==(const TiffLayout&) const = default;
};

// The orientation the picture is shown in, EXIF's 1 to 8: a TIFF's own tag, else the EXIF's, else 1.
int shownOrientation(const Metadata& m);

// Which kinds of a file's metadata a written file keeps (--keep). The orientation and the
// resolution (and a PNG's background colour) go with any choice but none: they are how the picture
// is shown. `icc` also covers PNG's colour chunks (gAMA, cHRM, sRGB) and a TIFF's white point and
// primaries; `text` a PNG's texts and time of change, a TIFF's description, artist and copyright, a
// JPEG's comment.
struct MetadataChoice {
    bool icc = true, exif = true, xmp = true, iptc = true, text = true;
    static constexpr MetadataChoice none() { return {false, false, false, false, false}; }
    // What the picture needs to look right (--strip): the profile, the orientation, the resolution.
    static constexpr MetadataChoice appearance() { return {true, false, false, false, false}; }
    bool any() const { return icc || exif || xmp || iptc || text; }
    bool operator==(const MetadataChoice&) const = default;
};

// A comma-separated list of metadataChoiceNames() into `choice` (the union of the words; "all"
// is every kind, "none" no kind). False, with the first word it does not know in `unknown`, for
// anything else.
bool metadataChoiceFromNames(std::string_view list, MetadataChoice& choice, std::string& unknown);
std::string metadataChoiceNames();  // "icc, exif, ..., all, none"

struct LoadedImage {
    Image image;
    FileFormat format = FileFormat::Png;
    std::vector<std::uint16_t> original16;  // 16-bit files only: the file's samples, image order
    bool grey = false;                      // the file is grey (+ alpha); `image` holds it as RGB(A)
    std::array<int, 2> jpegLumaSampling{1, 1};  // a JPEG's luma sampling factors (2,2 for 4:2:0)
    int jpegQuality = 0;                         // a JPEG's quality as its luminance table tells (0: unknown)
    bool jpegProgressive = false;
    int tiffCompression = 0;                     // a TIFF's compression tag (1 none, 5 LZW, 8 deflate, ...)
    TiffLayout tiffLayout;
    Metadata metadata;
    std::vector<LoadedImage> pages;  // a TIFF's pages after the first, each as read on its own
    std::vector<std::string> warnings;  // what the reader left out of a file it read, one line each
};

struct LoadOptions {
    std::uint64_t maxPixels = kDefaultMaxPixels;
};

// PNG: libdeflate level 1, 3 (files within 2% of what libpng's defaults give) or 9. TIFF: Default keeps the input TIFF's compression
// where it is none, LZW, deflate or PackBits (else deflate); Fast and Small are deflate at 1 and 9.
enum class Compression { Default, Fast, Small };
// "fast", "default" or "small" into `compression`; false for anything else.
bool compressionFromName(std::string_view name, Compression& compression);

// The deflate level each Compression writes at. The command's help, manual page and README quote
// these (tests/cli/TextsTest.cpp holds them to it).
struct DeflateLevels {
    int fast, normal, small;
    constexpr int of(Compression c) const {
        return c == Compression::Fast ? fast : c == Compression::Small ? small : normal;
    }
};
// PNG, measured against libpng's defaults on a 24 MP photo and the two samples: 3 gives -0.6% to
// +1.9% in size for 6% less CPU than 4 (2: +0.7% to +3.4%, 15% less; 1: about +5%, 30% less).
// Above 9 libdeflate's slow optimal parsing gains little more.
constexpr DeflateLevels kPngDeflateLevels{1, 3, 9};
// TIFF deflate strips: on 256 KiB strips level 4 costs what libtiff's 6 did on its strips of a row
// or so, and writes about 5% less (24 MP photo: 32.7 against 34.4 MB, both 0.93 s of one core).
constexpr DeflateLevels kTiffDeflateLevels{1, 4, 9};

struct SaveOptions {
    // JPEG, kMinJpegQuality..kMaxJpegQuality. Unset: a JPEG source's own quality, else kDefaultJpegQuality.
    std::optional<int> quality;
    MetadataChoice keep;  // the metadata written (from `source`)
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
// The formats as the texts name them: "PNG", "TIFF", "JPEG", "PAM".
constexpr FileFormat kFileFormats[] = {FileFormat::Png, FileFormat::Tiff, FileFormat::Jpeg, FileFormat::Pam};
std::string_view formatLabel(FileFormat format);

// What a file of `format` holds of `image` (RGB or RGBA, 8 or 16 bits) read as `source`: grey
// (+ alpha) when the source was grey, except in PAM, which holds RGB(A) only; 8 bits in JPEG.
struct FileShape {
    int channels = 3;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
    int depth = 8;
};
FileShape fileShapeFor(const Image& image, FileFormat format, const LoadedImage* source);
// The extension a file of `format` gets: "png", "tif", "jpg", "pam".
std::string extensionFor(FileFormat format);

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
