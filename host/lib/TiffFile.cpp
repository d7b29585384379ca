// TIFF through libtiff: contiguous RGB/RGBA and grey (+ alpha), 8 or 16 bits, strips or tiles;
// JPEG-compressed YCbCr comes back as RGB. One image per file: a file with more pages is refused
// rather than written back with pages missing.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ImageFileInternal.h"
#include "noctiva/host/Error.h"

namespace noctiva::host::detail {

namespace {

// libtiff's own allocations stay below this; a hostile strip or tag asking for more is refused.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t(1) << 31;

// What libtiff said about one open file. Warnings count once the pixels are being decoded: a
// damaged compressed strip is reported as a warning by some codecs and must not pass.
struct TiffMessages {
    std::string error, warning;
};

int onTiffError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* messages = static_cast<TiffMessages*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (messages->error.empty()) messages->error = text;
    return 1;  // handled: nothing on stderr
}

int onTiffWarning(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* messages = static_cast<TiffMessages*>(user);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (messages->warning.empty()) messages->warning = text;
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TiffPtr openTiff(const char* path, int fd, const char* mode, TiffMessages& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, &messages);
    TiffPtr tif(fd >= 0 ? TIFFFdOpenExt(fd, path, mode, options) : TIFFOpenExt(path, mode, options));
    TIFFOpenOptionsFree(options);
    return tif;
}

std::string said(TiffMessages& messages, const std::string& fallback) {
    std::string e = !messages.error.empty() ? messages.error : !messages.warning.empty() ? messages.warning : fallback;
    messages.error.clear();
    messages.warning.clear();
    return e;
}

const char* photometricName(uint16_t p) {
    switch (p) {
        case PHOTOMETRIC_MINISWHITE: return "inverted gray";
        case PHOTOMETRIC_PALETTE: return "palette";
        case PHOTOMETRIC_SEPARATED: return "CMYK";
        case PHOTOMETRIC_YCBCR: return "YCbCr";
        case PHOTOMETRIC_CIELAB:
        case PHOTOMETRIC_ICCLAB:
        case PHOTOMETRIC_ITULAB: return "Lab";
        case PHOTOMETRIC_MASK: return "mask";
        default: return "unknown";
    }
}

// How far the compression can expand the file's bytes (a bound, not an estimate).
std::uint64_t expansionBound(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_PACKBITS: return 64;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return 1100;
        case COMPRESSION_LZW: return 2048;
        case COMPRESSION_JPEG: return 8 * 64 * 3;
        default: return 65536;
    }
}

// The IPTC records end where the next byte starts none: what follows is padding (writers that
// store the tag as LONGs pad it to whole LONGs).
std::size_t iptcLength(const std::vector<std::uint8_t>& b) {
    std::size_t at = 0;
    while (at + 5 <= b.size() && b[at] == 0x1C) {
        const std::size_t length = std::size_t(b[at + 3]) << 8 | b[at + 4];
        if (length & 0x8000) break;  // extended lengths are not written by anyone we meet
        if (at + 5 + length > b.size()) break;
        at += 5 + length;
    }
    return at;
}

// Copies one decoded row segment (file byte order already native) into the image.
void storeSamples(Image& image, const unsigned char* src, int x0, int y, int count) {
    const std::size_t at = image.index(x0, y), n = std::size_t(count) * std::size_t(image.channels);
    if (image.depth == 16)
        std::memcpy(&image.samples16[at], src, n * 2);
    else
        std::memcpy(&image.samples8[at], src, n);
}

void readMetadata(TIFF* t, Metadata& m) {
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &count, &data) && data)
        m.icc.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + count);
    if (TIFFGetField(t, TIFFTAG_XMLPACKET, &count, &data) && data)
        m.xmp.assign(static_cast<char*>(data), count);
    // libtiff hands the tag over as bytes, whatever type the file stored it as.
    if (TIFFGetField(t, TIFFTAG_RICHTIFFIPTC, &count, &data) && data) {
        m.iptc.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + count);
        m.iptc.resize(iptcLength(m.iptc));
    }
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(t, TIFFTAG_YRESOLUTION, &y) && x > 0 && y > 0) {
        TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
        const Metadata::Unit u = unit == RESUNIT_CENTIMETER ? Metadata::Unit::Centimetre
                                 : unit == RESUNIT_NONE     ? Metadata::Unit::None
                                                            : Metadata::Unit::Inch;
        m.resolution = Metadata::Resolution{x, y, u};
    }
    uint16_t orientation = 0;
    if (TIFFGetField(t, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 && orientation <= 8)
        m.orientation = orientation;
    const std::pair<ttag_t, const char*> texts[] = {
        {TIFFTAG_IMAGEDESCRIPTION, "Description"}, {TIFFTAG_ARTIST, "Author"}, {TIFFTAG_COPYRIGHT, "Copyright"}};
    for (const auto& [tag, key] : texts) {
        char* text = nullptr;
        if (TIFFGetField(t, tag, &text) && text) m.texts.emplace_back(key, text);
    }
}

bool writeMetadata(TIFF* t, const Metadata& m) {
    bool ok = true;
    if (!m.icc.empty()) ok = ok && TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(m.icc.size()), m.icc.data());
    if (!m.xmp.empty()) ok = ok && TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(m.xmp.size()), m.xmp.data());
    if (!m.iptc.empty()) ok = ok && TIFFSetField(t, TIFFTAG_RICHTIFFIPTC, uint32_t(m.iptc.size()), m.iptc.data());
    for (const auto& [key, value] : m.texts) {
        const ttag_t tag = key == "Description" ? TIFFTAG_IMAGEDESCRIPTION
                           : key == "Author"    ? TIFFTAG_ARTIST
                           : key == "Copyright" ? TIFFTAG_COPYRIGHT
                                                : 0;
        if (tag != 0) ok = ok && TIFFSetField(t, tag, value.c_str());
    }
    return ok;
}

// Deflate unless the input TIFF's lossless compression is kept.
uint16_t outputCompression(const WriteContext& context) {
    const uint16_t deflate =
        TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
    if (context.compression != Compression::Default) return deflate;
    switch (context.tiffCompression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_PACKBITS:
            return TIFFIsCODECConfigured(uint16_t(context.tiffCompression)) ? uint16_t(context.tiffCompression) : deflate;
        default: return deflate;
    }
}

}  // namespace

namespace {

constexpr tdir_t kMaxPages = 1000;
constexpr std::size_t kStripBytes = std::size_t(256) << 10;

// The current directory of `t` into `out`; `limits.maxPixels` is what the earlier pages left.
// Returns whether the page has an EXIF directory.
bool readPage(TIFF* t, TiffMessages& messages, const std::string& path, const ReadLimits& limits, LoadedImage& out) {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, spp = 0, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric))
        throw HostError(path, "broken TIFF file: no photometric interpretation");
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG && spp == 3) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);  // libjpeg converts
        photometric = PHOTOMETRIC_RGB;
    }
    const bool rgb = photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (spp == 1 || spp == 2);
    if (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_MINISBLACK)
        throw HostError(path, std::string("unsupported TIFF colour space: ") + photometricName(photometric) +
                                  " (only RGB, RGBA, grey and grey with alpha)");
    if (!rgb && !grey)
        throw HostError(path, "unsupported TIFF with " + std::to_string(spp) + " samples per pixel (only RGB, RGBA, grey and grey with alpha)");
    if ((bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT)
        throw HostError(path, "unsupported TIFF sample format (only unsigned 8 and 16 bits)");
    if (planar != PLANARCONFIG_CONTIG) throw HostError(path, "unsupported TIFF with separate colour planes");
    checkDeclaredSize(path, width, height, spp, bits / 8, limits, expansionBound(compression));
    out.tiffCompression = compression;

    const std::size_t pixelBytes = std::size_t(spp) * (bits / 8);
    uint32_t tw = 0, th = 0;
    if (TIFFIsTiled(t)) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
        // A tile far beyond the image is no real file's, only a way to make us allocate.
        if (tw == 0 || th == 0 || tw > width + 1024 || th > height + 1024 ||
            TIFFTileSize(t) < tmsize_t(std::size_t(tw) * th * pixelBytes))
            throw HostError(path, "broken TIFF file: bad tile size");
    } else if (TIFFScanlineSize(t) < tmsize_t(width * pixelBytes)) {
        throw HostError(path, "broken TIFF file: bad row size");
    }
    readMetadata(t, out.metadata);
    uint64_t exifOffset = 0;
    const bool hasExif = TIFFGetField(t, TIFFTAG_EXIFIFD, &exifOffset) != 0;

    Image image(int(width), int(height), spp, bits);
    said(messages, "");  // what the directory said is no longer news
    if (tw != 0) {
        std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(t)));
        for (uint32_t ty = 0; ty < height; ty += th)
            for (uint32_t tx = 0; tx < width; tx += tw) {
                if (TIFFReadTile(t, tile.data(), tx, ty, 0, 0) < 0 || !messages.warning.empty())
                    throw HostError(path, "broken TIFF file: " + said(messages, "cannot read tile"));
                const uint32_t rows = std::min(th, height - ty), cols = std::min(tw, width - tx);
                for (uint32_t r = 0; r < rows; ++r)
                    storeSamples(image, tile.data() + std::size_t(r) * tw * pixelBytes, int(tx), int(ty + r), int(cols));
            }
    } else if (compression != COMPRESSION_JPEG && TIFFScanlineSize(t) == tmsize_t(width * pixelBytes)) {
        // Rows stored as the image holds them: each strip is decoded straight into place.
        uint32_t stripRows = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &stripRows);
        stripRows = std::clamp<uint32_t>(stripRows, 1, height);
        const std::size_t rowBytes = std::size_t(width) * pixelBytes;
        for (uint32_t y = 0, strip = 0; y < height; y += stripRows, ++strip) {
            const tmsize_t bytes = tmsize_t(std::min(stripRows, height - y) * rowBytes);
            void* into = image.depth == 16 ? static_cast<void*>(&image.samples16[image.index(0, int(y))])
                                           : static_cast<void*>(&image.samples8[image.index(0, int(y))]);
            if (TIFFReadEncodedStrip(t, strip, into, bytes) != bytes || !messages.warning.empty() ||
                !messages.error.empty())
                throw HostError(path, "broken TIFF file: " + said(messages, "cannot read rows from " + std::to_string(y)));
        }
    } else {
        std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(t, line.data(), y, 0) < 0 || !messages.warning.empty() || !messages.error.empty())
                throw HostError(path, "broken TIFF file: " + said(messages, "cannot read row " + std::to_string(y)));
            storeSamples(image, line.data(), 0, int(y), int(width));
        }
    }
    out.image = std::move(image);
    out.format = FileFormat::Tiff;
    return hasExif;
}

}  // namespace

void readTiff(const std::string& path, const ReadLimits& limits, LoadedImage& out) {
    TiffMessages messages;
    TiffPtr tif = openTiff(path.c_str(), -1, "r", messages);
    if (!tif) throw HostError(path, "broken TIFF file: " + said(messages, "cannot open"));
    const tdir_t pages = TIFFNumberOfDirectories(tif.get());
    if (pages > kMaxPages)
        throw HostError(path, "TIFF file of " + std::to_string(pages) + " pages (at most " +
                                  std::to_string(kMaxPages) + ")");
    ReadLimits left = limits;
    bool firstHasExif = false;
    for (tdir_t page = 0; page < pages; ++page) {
        if (page > 0 && !TIFFSetDirectory(tif.get(), page))
            throw HostError(path, "broken TIFF file: " + said(messages, "cannot read page " + std::to_string(page + 1)));
        LoadedImage& target = page == 0 ? out : out.pages.emplace_back();
        const bool hasExif = readPage(tif.get(), messages, path, left, target);
        if (page == 0) firstHasExif = hasExif;
        // Every page counts towards the limit.
        left.maxPixels -= std::min<std::uint64_t>(left.maxPixels, std::uint64_t(target.image.width) * target.image.height);
    }
    tif.reset();
    if (firstHasExif) out.metadata.exif = exifFromTiffFile(path);  // the first page's
}

namespace {

void writePage(TIFF* t, TiffMessages& messages, const std::string& name, const Image& image,
               const WriteContext& context) {
    const uint16_t spp = uint16_t(image.channels);
    const bool grey = spp <= 2;
    const Metadata* m = context.metadata;
    const Metadata::Resolution resolution =
        m && m->resolution ? *m->resolution : Metadata::Resolution{72, 72, Metadata::Unit::Inch};
    const uint16_t unit = resolution.unit == Metadata::Unit::Inch       ? RESUNIT_INCH
                          : resolution.unit == Metadata::Unit::Centimetre ? RESUNIT_CENTIMETER
                                                                           : RESUNIT_NONE;
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.width)) &&
              TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.height)) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(image.depth)) &&
              TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT)) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB)) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(t, TIFFTAG_ORIENTATION, m && m->orientation ? *m->orientation : uint16_t(ORIENTATION_TOPLEFT)) &&
              TIFFSetField(t, TIFFTAG_XRESOLUTION, resolution.x) && TIFFSetField(t, TIFFTAG_YRESOLUTION, resolution.y) &&
              TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
    const uint16_t compression = outputCompression(context);
    ok = ok && TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_LZW)
        ok = ok && TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
    if (compression == COMPRESSION_ADOBE_DEFLATE && context.compression != Compression::Default)
        ok = ok && TIFFSetField(t, TIFFTAG_ZIPQUALITY, context.compression == Compression::Fast ? 1 : 9);
    if (spp == 2 || spp == 4) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
    if (m) ok = ok && writeMetadata(t, *m);
    // Strips of about 256 KiB: few enough to write quickly, small enough for any reader's buffer.
    const std::size_t rowBytes = std::size_t(image.width) * spp * (image.depth / 8);
    const uint32_t stripRows = uint32_t(std::clamp<std::size_t>(kStripBytes / rowBytes, 1, std::size_t(image.height)));
    ok = ok && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, stripRows);
    if (!ok) throw HostError(name, "cannot write TIFF: " + said(messages, "cannot set tags"));

    // A codec may change the data it is handed (the predictor works in place): it gets a copy.
    std::vector<unsigned char> copy(compression == COMPRESSION_NONE ? 0 : stripRows * rowBytes);
    for (uint32_t y = 0, strip = 0; y < uint32_t(image.height); y += stripRows, ++strip) {
        const std::size_t bytes = std::min(stripRows, uint32_t(image.height) - y) * rowBytes;
        const void* from = image.depth == 16 ? static_cast<const void*>(&image.samples16[image.index(0, int(y))])
                                             : static_cast<const void*>(&image.samples8[image.index(0, int(y))]);
        if (!copy.empty()) from = std::memcpy(copy.data(), from, bytes);
        if (TIFFWriteEncodedStrip(t, strip, const_cast<void*>(from), tmsize_t(bytes)) < 0)
            throw HostError(name, "cannot write TIFF: " + said(messages, "write failed"));
    }
}

}  // namespace

void writeTiff(int fd, const std::string& name, const std::vector<TiffPage>& pages) {
    TiffMessages messages;
    TiffPtr tif = openTiff(name.c_str(), fd, "w", messages);
    if (!tif) {
        ::close(fd);
        throw HostError(name, "cannot write TIFF: " + said(messages, "cannot open"));
    }
    TIFF* t = tif.get();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        writePage(t, messages, name, *pages[i].image, pages[i].context);
        if (pages.size() > 1 && !TIFFWriteDirectory(t))
            throw HostError(name, "cannot write TIFF: " + said(messages, "cannot end page " + std::to_string(i + 1)));
    }
    if (!TIFFFlush(t)) throw HostError(name, "cannot write TIFF: " + said(messages, "flush failed (disk full?)"));
}

}  // namespace noctiva::host::detail
