// TIFF through libtiff: RGB/RGBA and grey (+ alpha), 8 or 16 bits, strips or tiles, samples
// contiguous or in separate planes, each written back in the layout it came in; JPEG-compressed
// YCbCr comes back as RGB. Every page is read and written back.
#include <libdeflate.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ImageFileInternal.h"
#include "TiffStrips.h"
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
    float* values = nullptr;
    if (TIFFGetField(t, TIFFTAG_WHITEPOINT, &values) && values) m.tiffWhitePoint = std::array<float, 2>{values[0], values[1]};
    if (TIFFGetField(t, TIFFTAG_PRIMARYCHROMATICITIES, &values) && values) {
        std::array<float, 6> primaries;
        std::copy(values, values + 6, primaries.begin());
        m.tiffPrimaries = primaries;
    }
}

// Tiles, planes and the page's place, as the directory tells them.
TiffLayout readLayout(TIFF* t) {
    TiffLayout layout;
    if (TIFFIsTiled(t)) {
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &layout.tileWidth);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &layout.tileHeight);
    }
    uint16_t planar = PLANARCONFIG_CONTIG, page = 0, pages = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    layout.separatePlanes = planar == PLANARCONFIG_SEPARATE;
    if (TIFFGetField(t, TIFFTAG_PAGENUMBER, &page, &pages)) layout.pageNumber = std::array<std::uint16_t, 2>{page, pages};
    uint32_t subfile = 0;
    if (TIFFGetField(t, TIFFTAG_SUBFILETYPE, &subfile)) layout.subfileType = subfile;
    return layout;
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
    if (m.tiffWhitePoint) ok = ok && TIFFSetField(t, TIFFTAG_WHITEPOINT, m.tiffWhitePoint->data());
    if (m.tiffPrimaries) ok = ok && TIFFSetField(t, TIFFTAG_PRIMARYCHROMATICITIES, m.tiffPrimaries->data());
    if (m.resolution) {
        const Metadata::Resolution& r = *m.resolution;
        const uint16_t unit = r.unit == Metadata::Unit::Inch         ? RESUNIT_INCH
                              : r.unit == Metadata::Unit::Centimetre ? RESUNIT_CENTIMETER
                                                                     : RESUNIT_NONE;
        ok = ok && TIFFSetField(t, TIFFTAG_XRESOLUTION, r.x) && TIFFSetField(t, TIFFTAG_YRESOLUTION, r.y) &&
             TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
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

// What the current directory holds, once its tags have passed the checks.
struct PageLayout {
    RowShape shape;
    int planes = 1;                          // the samples' planes: 1, or a plane per sample
    uint32_t tileWidth = 0, tileHeight = 0;  // 0: strips
    bool hasExif = false;
};

// The current directory's tags and metadata into `out` (its image gets the size, no samples);
// `limits` counts the earlier pages' pixels.
PageLayout readPageHeader(TIFF* t, TiffMessages& messages, const std::string& path, const ReadLimits& limits,
                          LoadedImage& out) {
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
    if (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE)
        throw HostError(path, "broken TIFF file: unknown planar configuration " + std::to_string(planar));
    checkDeclaredSize(path, width, height, spp, bits / 8, limits, expansionBound(compression));
    out.tiffCompression = compression;
    out.tiffLayout = readLayout(t);

    PageLayout layout;
    layout.shape = {int(width), int(height), spp, bits};
    layout.planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
    // What one strip or tile holds of a pixel: all its samples, or one plane's.
    const std::size_t pixelBytes = std::size_t(spp / layout.planes) * (bits / 8);
    if (TIFFIsTiled(t)) {
        uint32_t& tw = layout.tileWidth;
        uint32_t& th = layout.tileHeight;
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
    layout.hasExif = TIFFGetField(t, TIFFTAG_EXIFIFD, &exifOffset) != 0;
    out.image = Image();
    out.image.width = int(width);
    out.image.height = int(height);
    out.image.channels = spp;
    out.image.depth = bits;
    out.format = FileFormat::Tiff;
    said(messages, "");  // what the directory said is no longer news
    return layout;
}

// Strips bigger than this are read a row at a time (libtiff decodes them as it goes), so a file
// of one huge strip does not need the whole picture in memory.
constexpr std::size_t kMaxStripBuffer = std::size_t(16) << 20;
constexpr std::size_t kMaxInflatedStrip = std::size_t(4) << 20;
// The stored bytes of a strip or tile checked without libtiff are read in pieces of this size.
constexpr std::size_t kCheckPiece = std::size_t(1) << 20;

// The current directory's rows in order: whole strips (straight into the caller's rows where a
// strip lies wholly within them), rows of huge strips one at a time, tiles and separate planes a
// band (a row of tiles, a strip of each plane) at a time. Deflate and LZW data is read to the end
// of its stream and checked there (deflate's Adler-32, LZW's end code): libtiff stops decoding once
// it has the rows, so damage that still decodes would otherwise pass as pixels.
class TiffRowDecoder final : public RowDecoder {
public:
    TiffRowDecoder(TIFF* t, TiffMessages& messages, std::string path, const PageLayout& layout)
        : t_(t), messages_(messages), path_(std::move(path)), layout_(layout) {
        const std::size_t rowBytes = layout.shape.rowBytes();
        // A strip or tile's row: all samples of its pixels, or one plane's.
        chunkRowBytes_ = rowBytes / std::size_t(layout.planes);
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression_);
        uint16_t fillOrder = FILLORDER_MSB2LSB;
        TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fillOrder);
        reverseBits_ = fillOrder == FILLORDER_LSB2MSB;
        checked_ = compression_ == COMPRESSION_ADOBE_DEFLATE || compression_ == COMPRESSION_DEFLATE ||
                   compression_ == COMPRESSION_LZW;
        uint16_t predictor = PREDICTOR_NONE;
        if (checked_) TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
        predicted_ = predictor == PREDICTOR_HORIZONTAL;
        // Deflate inflates here where the bytes need no more than the predictor undone.
        const bool inMemoryOrder = layout.shape.depth == 8 || !TIFFIsByteSwapped(t);
        ownInflate_ = checked_ && compression_ != COMPRESSION_LZW && (predictor == PREDICTOR_NONE || predicted_) &&
                      !reverseBits_ && inMemoryOrder;
        if (ownInflate_) decompressor_.reset(libdeflate_alloc_decompressor());
        if (layout.tileWidth != 0) {
            bandHeight_ = layout.tileHeight;
            return;
        }
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows);
        rows = std::max<uint32_t>(1, std::min<uint32_t>(rows, uint32_t(layout.shape.height)));
        fullStripRows_ = rows;
        // A strip's decoded size must be its rows: anything else is a layout we do not read whole.
        const bool whole = std::size_t(rows) * rowBytes <= kMaxStripBuffer &&
                           TIFFStripSize(t) == tmsize_t(std::size_t(rows) * chunkRowBytes_);
        if (layout.planes > 1) {
            // Each plane's strip is read whole: a row at a time would restart the other planes' strips.
            if (!whole) throw HostError(path_, "unsupported TIFF: separate planes in strips of more than 16 MB");
            bandHeight_ = rows;
            return;
        }
        if (whole)
            stripRows_ = rows;
        else
            line_.resize(static_cast<std::size_t>(TIFFScanlineSize(t)));
        // Strips in flight cost their raw and inflated bytes each: only for strips of a few MB.
        if (stripRows_ != 0 && std::size_t(stripRows_) * rowBytes <= kMaxInflatedStrip && ownInflate_ &&
            TIFFNumberOfStrips(t) > 1)
            inflater_ = std::make_unique<StripInflater>(rowBytes, layout.shape.channels, layout.shape.depth / 8,
                                                        predicted_, std::max(1u, std::thread::hardware_concurrency()));
    }
    // Keeps the file open as long as the decoder lives.
    void own(TiffPtr tif, std::unique_ptr<TiffMessages> messages) {
        ownedTif_ = std::move(tif);
        ownedMessages_ = std::move(messages);
    }

    int rowsPerRead() const override { return int(stripRows_); }

    void read(std::uint8_t* rows, int count) override {
        const std::size_t rowBytes = layout_.shape.rowBytes();
        if (stripRows_ != 0) return readStrips(rows, count);
        for (int i = 0; i < count; ++i, ++next_) {
            std::uint8_t* row = rows + std::size_t(i) * rowBytes;
            if (bandHeight_ == 0) {
                const uint32_t strip = TIFFComputeStrip(t_, next_, 0);
                const bool first = next_ == 0 || strip != TIFFComputeStrip(t_, next_ - 1, 0);
                if (ownInflate_) {
                    readInflatedRow(strip, first, row);
                    continue;
                }
                if (checked_ && first) checkStrile(strip, stripSize(strip, rowBytes), rowBytes);
                if (TIFFReadScanline(t_, line_.data(), next_, 0) < 0 || !messages_.warning.empty() ||
                    !messages_.error.empty())
                    throw HostError(path_, "broken TIFF file: " + said(messages_, "cannot read row " + std::to_string(next_)));
                std::memcpy(row, line_.data(), rowBytes);
            } else {
                if (next_ >= bandTop_ + bandRows_) readBand();
                std::memcpy(row, band_.data() + std::size_t(next_ - bandTop_) * rowBytes, rowBytes);
            }
        }
    }

private:
    // The bytes strip `strip` must decode to, rows of `rowBytes`: the last may hold a whole strip.
    DecodedSize stripSize(uint32_t strip, std::size_t rowBytes) const {
        const uint32_t height = uint32_t(layout_.shape.height);
        // Separate planes number their strips plane after plane.
        const uint32_t top = strip % ((height + fullStripRows_ - 1) / fullStripRows_) * fullStripRows_;
        return {std::size_t(std::min(fullStripRows_, height - top)) * rowBytes, std::size_t(fullStripRows_) * rowBytes};
    }

    const char* strileName() const { return layout_.tileWidth != 0 ? "tile " : "strip "; }

    [[noreturn]] void refuse(uint32_t strile, const char* why) {
        throw HostError(path_, "broken TIFF file: " + std::string(strileName()) + std::to_string(strile) + " " + why);
    }

    // Hands over strip or tile `strile`'s stored bytes in pieces as the codec takes them (bits
    // reversed for a fill order of LSB first).
    InflatedRows::Read storedBytes(uint32_t strile) {
        const std::uint64_t offset = TIFFGetStrileOffset(t_, strile), count = TIFFGetStrileByteCount(t_, strile);
        return [this, offset, count, at = std::uint64_t(0)](std::uint8_t* to, std::size_t most) mutable -> std::size_t {
            if (at >= count) return 0;
            const ssize_t got =
                ::pread(TIFFFileno(t_), to, std::size_t(std::min<std::uint64_t>(most, count - at)), off_t(offset + at));
            if (got <= 0) return 0;
            at += std::uint64_t(got);
            if (reverseBits_) TIFFReverseBits(to, tmsize_t(got));
            return std::size_t(got);
        };
    }

    // Reads strip or tile `strile`'s stored bytes to the end of their stream and checks them, a
    // piece at a time; rows of `rowBytes`.
    void checkStrile(uint32_t strile, DecodedSize size, std::size_t rowBytes) {
        InflatedRows::Read read = storedBytes(strile);
        std::vector<std::uint8_t> piece(compression_ == COMPRESSION_LZW ? kCheckPiece : rowBytes);
        const char* why = nullptr;
        if (compression_ == COMPRESSION_LZW) {
            LzwCheck check(size);
            for (std::size_t n; (n = read(piece.data(), piece.size())) > 0 && check.feed(piece.data(), n);) {
            }
            why = check.finish();
        } else {
            InflatedRows rows(std::move(read), size, rowBytes, 1, 1, false);
            for (std::size_t row = 0; row < size.rows / rowBytes && !why; ++row) why = rows.next(piece.data());
            if (!why) why = rows.finish();
        }
        if (why) refuse(strile, why);
    }

    // The next row of a huge deflate strip, inflated here, the strip's stream checked after its
    // last row.
    void readInflatedRow(uint32_t strip, bool first, std::uint8_t* row) {
        const std::size_t rowBytes = layout_.shape.rowBytes();
        if (first)
            rowStream_ = std::make_unique<InflatedRows>(storedBytes(strip), stripSize(strip, rowBytes), rowBytes,
                                                        layout_.shape.channels, layout_.shape.depth / 8, predicted_);
        if (const char* why = rowStream_->next(row)) refuse(strip, why);
        if (next_ + 1 == uint32_t(layout_.shape.height) || TIFFComputeStrip(t_, next_ + 1, 0) != strip) {
            if (const char* why = rowStream_->finish()) refuse(strip, why);
            rowStream_.reset();
        }
    }

    // Strip or tile `strile` decoded into `to` (`size.rows` bytes; `room` is what it can take), rows
    // of `rowBytes` with `pixelSamples` samples a pixel.
    void decodeStrile(uint32_t strile, std::uint8_t* to, std::size_t room, DecodedSize size, std::size_t rowBytes,
                      int pixelSamples) {
        const bool tiled = layout_.tileWidth != 0;
        if (ownInflate_ && decompressor_) {
            const std::uint64_t count = TIFFGetStrileByteCount(t_, strile);
            // A count far beyond what deflate makes of the rows is no real strip's: checked in pieces.
            if (count > 0 && count <= 2 * std::uint64_t(size.most) + 65536) {
                raw_.resize(std::size_t(count));
                const tmsize_t read = tiled ? TIFFReadRawTile(t_, strile, raw_.data(), tmsize_t(count))
                                            : TIFFReadRawStrip(t_, strile, raw_.data(), tmsize_t(count));
                if (read != tmsize_t(count))
                    throw HostError(path_, "broken TIFF file: " + said(messages_, "cannot read " + std::string(strileName()) +
                                                                                     std::to_string(strile)));
                // A stream may hold more than its rows (a last strip written whole): inflated aside then.
                const bool direct = room >= size.most;
                if (!direct) inflated_.resize(size.most);
                if (const char* why = inflateRows(decompressor_.get(), raw_, direct ? to : inflated_.data(), size,
                                                  rowBytes, pixelSamples, layout_.shape.depth / 8, predicted_))
                    refuse(strile, why);
                if (!direct) std::memcpy(to, inflated_.data(), size.rows);
                return;
            }
        }
        if (checked_) checkStrile(strile, size, rowBytes);
        // libtiff reads an uncompressed strip straight into `to` when the file is not mapped.
        const tmsize_t want = tmsize_t(size.rows);
        if ((tiled ? TIFFReadEncodedTile(t_, strile, to, want) : TIFFReadEncodedStrip(t_, strile, to, want)) != want ||
            !messages_.warning.empty() || !messages_.error.empty())
            throw HostError(path_, "broken TIFF file: " +
                                       said(messages_, "cannot read " + std::string(strileName()) + std::to_string(strile)));
    }

    // Rows [bandTop_, bandTop_ + bandRows_) of the image are the strip in band_ (strips) or the
    // band of tiles or planes in it.
    void readStrips(std::uint8_t* rows, int count) {
        const std::size_t rowBytes = layout_.shape.rowBytes();
        while (count > 0) {
            if (next_ >= bandTop_ + bandRows_) {
                const uint32_t strip = next_ / stripRows_;
                const uint32_t stripRows = std::min(stripRows_, uint32_t(layout_.shape.height) - next_);
                bandTop_ = next_;
                bandRows_ = 0;  // nothing held while reading
                if (uint32_t(count) >= stripRows) {  // straight into the caller's rows
                    readStrip(strip, rows);
                    rows += stripRows * rowBytes;
                    count -= int(stripRows);
                    next_ += stripRows;
                    bandTop_ = next_;
                    continue;
                }
                band_.resize(std::size_t(stripRows_) * rowBytes);
                readStrip(strip, band_.data());
                bandRows_ = stripRows;
            }
            const uint32_t n = std::min(uint32_t(count), bandTop_ + bandRows_ - next_);
            std::memcpy(rows, band_.data() + std::size_t(next_ - bandTop_) * rowBytes, n * rowBytes);
            rows += n * rowBytes;
            count -= int(n);
            next_ += n;
        }
    }

    void readStrip(uint32_t strip, std::uint8_t* to) {
        const std::size_t rowBytes = layout_.shape.rowBytes();
        const DecodedSize size = stripSize(strip, rowBytes);
        if (inflater_) {
            feedInflater();
            const char* why = inflater_->take(inflated_);
            if (!why) {
                std::memcpy(to, inflated_.data(), size.rows);
                return;
            }
            if (why != kNotInflated) refuse(strip, why);
        }
        decodeStrile(strip, to, size.rows, size, rowBytes, layout_.shape.channels);
    }

    // Raw strips to the inflater, as many ahead as it takes. One that cannot be read goes in empty,
    // to be decoded in its turn by another way.
    void feedInflater() {
        const uint32_t strips = TIFFNumberOfStrips(t_);
        const std::size_t rowBytes = layout_.shape.rowBytes();
        while (nextRaw_ < strips && inflater_->inFlight() < inflater_->ahead()) {
            const DecodedSize size = stripSize(nextRaw_, rowBytes);
            const std::uint64_t packed = TIFFGetStrileByteCount(t_, nextRaw_);
            std::vector<std::uint8_t> raw;
            // A count far beyond what deflate makes of the rows is no real strip's.
            if (packed > 0 && packed <= 2 * std::uint64_t(size.most) + 65536) {
                raw.resize(std::size_t(packed));
                if (TIFFReadRawStrip(t_, nextRaw_, raw.data(), tmsize_t(packed)) != tmsize_t(packed)) raw.clear();
                said(messages_, "");  // libtiff says it again when it reads the strip itself
            }
            inflater_->add(std::move(raw), size);
            ++nextRaw_;
        }
    }

    // The next band: a row of tiles, or a strip of each plane, each tile or strip scattered to its
    // place in the band's rows.
    void readBand() {
        const bool tiled = layout_.tileWidth != 0;
        const uint32_t width = uint32_t(layout_.shape.width), height = uint32_t(layout_.shape.height);
        const uint32_t chunkWidth = tiled ? layout_.tileWidth : width;
        const std::size_t rowBytes = layout_.shape.rowBytes();
        const std::size_t sampleBytes = std::size_t(layout_.shape.depth / 8);
        const int planes = layout_.planes, chunkSamples = layout_.shape.channels / planes;
        const std::size_t chunkPixel = std::size_t(chunkSamples) * sampleBytes, pixelBytes = rowBytes / width;
        const std::size_t chunkRow = std::size_t(chunkWidth) * chunkPixel;
        bandTop_ = next_;
        bandRows_ = std::min(bandHeight_, height - bandTop_);
        band_.resize(rowBytes * bandRows_);
        for (int plane = 0; plane < planes; ++plane) {
            for (uint32_t x = 0; x < width; x += chunkWidth) {
                const uint32_t strile = tiled ? TIFFComputeTile(t_, x, bandTop_, 0, uint16_t(plane))
                                              : TIFFComputeStrip(t_, bandTop_, uint16_t(plane));
                const DecodedSize size = tiled ? DecodedSize{chunkRow * bandHeight_, chunkRow * bandHeight_}
                                               : stripSize(strile, chunkRow);
                chunk_.resize(size.most);
                decodeStrile(strile, chunk_.data(), chunk_.size(), size, chunkRow, chunkSamples);
                const uint32_t cols = std::min(chunkWidth, width - x);
                for (uint32_t r = 0; r < bandRows_; ++r) {
                    const std::uint8_t* from = chunk_.data() + std::size_t(r) * chunkRow;
                    std::uint8_t* to = band_.data() + r * rowBytes + x * pixelBytes;
                    if (planes == 1) {
                        std::memcpy(to, from, cols * pixelBytes);
                        continue;
                    }
                    to += std::size_t(plane) * sampleBytes;
                    for (uint32_t c = 0; c < cols; ++c, from += sampleBytes, to += pixelBytes)
                        std::memcpy(to, from, sampleBytes);
                }
            }
        }
    }

    struct DecompressorFree {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };

    TIFF* t_;
    TiffMessages& messages_;
    std::string path_;
    PageLayout layout_;
    std::size_t chunkRowBytes_ = 0;
    uint16_t compression_ = COMPRESSION_NONE;
    bool checked_ = false, predicted_ = false, reverseBits_ = false, ownInflate_ = false;
    uint32_t fullStripRows_ = 1;
    uint32_t stripRows_ = 0;   // whole contiguous strips; 0: a row at a time, or bands
    uint32_t bandHeight_ = 0;  // tiles or separate planes: the rows of a band
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor_;
    std::unique_ptr<StripInflater> inflater_;
    std::unique_ptr<InflatedRows> rowStream_;  // the huge strip being read a row at a time
    std::vector<std::uint8_t> inflated_, raw_, chunk_;
    uint32_t nextRaw_ = 0;  // the next strip for the inflater
    std::vector<unsigned char> line_, band_;
    uint32_t next_ = 0, bandTop_ = 0, bandRows_ = 0;
    // The messages outlive the file, whose closing may still report.
    std::unique_ptr<TiffMessages> ownedMessages_;
    TiffPtr ownedTif_;
};

// The current directory of `t` into `out`; `limits` counts the earlier pages' pixels.
// Returns whether the page has an EXIF directory.
bool readPage(TIFF* t, TiffMessages& messages, const std::string& path, const ReadLimits& limits, LoadedImage& out) {
    const PageLayout layout = readPageHeader(t, messages, path, limits, out);
    Image image(layout.shape.width, layout.shape.height, layout.shape.channels, layout.shape.depth);
    TiffRowDecoder(t, messages, path, layout)
        .read(image.depth == 16 ? reinterpret_cast<std::uint8_t*>(image.samples16.data()) : image.samples8.data(),
              image.height);
    out.image = std::move(image);
    return layout.hasExif;
}

}  // namespace

std::unique_ptr<RowDecoder> tiffRowDecoder(const std::string& path, const ReadLimits& limits, LoadedImage& out) {
    auto messages = std::make_unique<TiffMessages>();
    // Not mapped: mapped pages of the input would count in our resident memory.
    TiffPtr tif = openTiff(path.c_str(), -1, "rm", *messages);
    if (!tif) throw HostError(path, "broken TIFF file: " + said(*messages, "cannot open"));
    if (TIFFNumberOfDirectories(tif.get()) != 1) return nullptr;
    const PageLayout layout = readPageHeader(tif.get(), *messages, path, limits, out);
    if (layout.hasExif) out.metadata.exif = exifFromTiffFile(path);
    auto decoder = std::make_unique<TiffRowDecoder>(tif.get(), *messages, path, layout);
    decoder->own(std::move(tif), std::move(messages));
    return decoder;
}

void readTiff(const std::string& path, const ReadLimits& limits, LoadedImage& out) {
    TiffMessages messages;
    TiffPtr tif = openTiff(path.c_str(), -1, "rm", messages);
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
        left.page = int(page) + 1;
        const bool hasExif = readPage(tif.get(), messages, path, left, target);
        if (page == 0) firstHasExif = hasExif;
        // Every page counts towards the limit.
        left.pixelsBefore += std::uint64_t(target.image.width) * std::uint64_t(target.image.height);
    }
    tif.reset();
    if (firstHasExif) out.metadata.exif = exifFromTiffFile(path);  // the first page's
}

namespace {

// Strips of about this size: few writes, and work enough per strip for the compressing threads.
constexpr std::size_t kStripBytes = std::size_t(256) << 10;

uint32_t rowsPerStrip(const RowShape& shape) {
    const std::size_t rows = std::max<std::size_t>(1, kStripBytes / std::max<std::size_t>(1, shape.rowBytes()));
    return uint32_t(std::min<std::size_t>(rows, std::size_t(std::max(1, shape.height))));
}

// Tiles of the input's size where TIFF lets us write them (sides multiples of 16).
bool writesTiles(const TiffLayout& layout) {
    return layout.tileWidth != 0 && layout.tileHeight != 0 && layout.tileWidth % 16 == 0 && layout.tileHeight % 16 == 0;
}

// The tags of a page of `image`'s shape; its rows follow through a StripWriter.
void writePageTags(TIFF* t, TiffMessages& messages, const std::string& name, const RowShape& image,
                   const WriteContext& context) {
    const uint16_t spp = uint16_t(image.channels);
    const bool grey = spp <= 2;
    const Metadata* m = context.metadata;
    const TiffLayout& layout = context.tiffLayout;
    const bool separate = layout.separatePlanes && spp > 1;
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.width)) &&
              TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.height)) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(image.depth)) &&
              TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT)) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB)) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG)) &&
              TIFFSetField(t, TIFFTAG_ORIENTATION, m && m->orientation ? *m->orientation : uint16_t(ORIENTATION_TOPLEFT));
    if (layout.pageNumber) ok = ok && TIFFSetField(t, TIFFTAG_PAGENUMBER, (*layout.pageNumber)[0], (*layout.pageNumber)[1]);
    if (layout.subfileType) ok = ok && TIFFSetField(t, TIFFTAG_SUBFILETYPE, *layout.subfileType);
    const uint16_t compression = outputCompression(context);
    ok = ok && TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_LZW)
        ok = ok && TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
    if (compression == COMPRESSION_ADOBE_DEFLATE)
        ok = ok && TIFFSetField(t, TIFFTAG_ZIPQUALITY, tiffDeflateLevel(context.compression));
    if (spp == 2 || spp == 4) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        ok = ok && TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
    if (m) ok = ok && writeMetadata(t, *m);
    if (writesTiles(layout))
        ok = ok && TIFFSetField(t, TIFFTAG_TILEWIDTH, layout.tileWidth) && TIFFSetField(t, TIFFTAG_TILELENGTH, layout.tileHeight);
    else
        ok = ok && TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip(image));
    if (!ok) throw HostError(name, "cannot write TIFF: " + said(messages, "cannot set tags"));
}

// A page's rows as whole strips: uncompressed strips straight from the caller's rows (libtiff
// leaves them untouched), deflate on every core, other codecs through libtiff. Tiles and separate
// planes go a band (a row of tiles, a strip's rows) at a time through libtiff.
class StripWriter {
public:
    StripWriter(TIFF* t, TiffMessages& messages, const std::string& name, const RowShape& shape,
                const WriteContext& context)
        : t_(t), messages_(messages), name_(name), shape_(shape), rowBytes_(shape.rowBytes()),
          height_(uint32_t(shape.height)) {
        uint16_t planar = PLANARCONFIG_CONTIG;
        TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
        planes_ = planar == PLANARCONFIG_SEPARATE ? shape.channels : 1;
        if (TIFFIsTiled(t)) {
            TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth_);
            TIFFGetField(t, TIFFTAG_TILELENGTH, &stripRows_);
        } else {
            TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &stripRows_);
            stripRows_ = std::max<uint32_t>(1, std::min(stripRows_, height_));
        }
        banded_ = tileWidth_ != 0 || planes_ > 1;
        TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression_);
        // Our own deflate writes the samples' bytes as they lie in memory: only for a file in our order.
        if (compression_ == COMPRESSION_ADOBE_DEFLATE && !TIFFIsByteSwapped(t) && !banded_) {
            const int level = tiffDeflateLevel(context.compression);
            deflater_ = std::make_unique<StripDeflater>(
                rowBytes_, shape.channels, shape.depth / 8, level, std::max(1u, std::thread::hardware_concurrency()),
                [this](uint32_t strip, const std::vector<std::uint8_t>& packed) {
                    if (TIFFWriteRawStrip(t_, strip, const_cast<std::uint8_t*>(packed.data()), tmsize_t(packed.size())) !=
                        tmsize_t(packed.size()))
                        fail("write failed");
                });
        }
    }
    StripWriter(const StripWriter&) = delete;  // the deflater's sink points back at it
    StripWriter& operator=(const StripWriter&) = delete;

    void write(const std::uint8_t* rows, int count) {
        while (count > 0) {
            const uint32_t want = rowsIn(strip_) - held_;
            if (held_ == 0 && uint32_t(count) >= want && compression_ == COMPRESSION_NONE && !deflater_ && !banded_) {
                // libtiff appends an uncompressed strip as given, without altering it.
                writeStrip(rows, want);
            } else {
                const uint32_t n = std::min(want, uint32_t(count));
                if (buffer_.empty()) buffer_.resize(std::size_t(stripRows_) * rowBytes_);
                std::memcpy(buffer_.data() + std::size_t(held_) * rowBytes_, rows, n * rowBytes_);
                held_ += n;
                if (held_ < rowsIn(strip_)) return;
                writeStrip(nullptr, held_);
                held_ = 0;
            }
            rows += want * rowBytes_;
            count -= int(want);
        }
    }

    void finish() {
        if (held_ != 0 || std::uint64_t(strip_) * stripRows_ < height_) fail("rows missing");
        if (deflater_) deflater_->finish();
    }

private:
    uint32_t rowsIn(uint32_t strip) const { return std::min(stripRows_, height_ - strip * stripRows_); }

    [[noreturn]] void fail(const std::string& what) {
        throw HostError(name_, "cannot write TIFF: " + said(messages_, what));
    }

    // The band of rows `rows` from the buffer as tiles, or as a strip of each plane; libtiff pads
    // the tiles past the image's edge with what the buffer holds there (zeros).
    void writeBand(uint32_t rows) {
        const uint32_t width = uint32_t(shape_.width), top = strip_ * stripRows_;
        const uint32_t chunkWidth = tileWidth_ != 0 ? tileWidth_ : width;
        const std::size_t sampleBytes = std::size_t(shape_.depth / 8), pixelBytes = rowBytes_ / width;
        const std::size_t chunkPixel = pixelBytes / std::size_t(planes_), chunkRow = chunkPixel * chunkWidth;
        const uint32_t chunkRows = tileWidth_ != 0 ? stripRows_ : rows;
        for (int plane = 0; plane < planes_; ++plane)
            for (uint32_t x = 0; x < width; x += chunkWidth) {
                chunk_.assign(chunkRow * chunkRows, 0);
                const uint32_t cols = std::min(chunkWidth, width - x);
                for (uint32_t r = 0; r < rows; ++r) {
                    const std::uint8_t* from = buffer_.data() + r * rowBytes_ + x * pixelBytes;
                    std::uint8_t* to = chunk_.data() + r * chunkRow;
                    if (planes_ == 1) {
                        std::memcpy(to, from, cols * pixelBytes);
                        continue;
                    }
                    from += std::size_t(plane) * sampleBytes;
                    for (uint32_t c = 0; c < cols; ++c, from += pixelBytes, to += sampleBytes) std::memcpy(to, from, sampleBytes);
                }
                const tmsize_t bytes = tmsize_t(chunk_.size());
                const tmsize_t written =
                    tileWidth_ != 0
                        ? TIFFWriteEncodedTile(t_, TIFFComputeTile(t_, x, top, 0, uint16_t(plane)), chunk_.data(), bytes)
                        : TIFFWriteEncodedStrip(t_, TIFFComputeStrip(t_, top, uint16_t(plane)), chunk_.data(), bytes);
                if (written != bytes) fail("write failed");
            }
    }

    // The next strip, `rows` rows from `from` (null: the buffer).
    void writeStrip(const std::uint8_t* from, uint32_t rows) {
        const std::size_t bytes = std::size_t(rows) * rowBytes_;
        if (banded_) {
            writeBand(rows);
        } else if (deflater_) {
            buffer_.resize(bytes);
            deflater_->add(std::move(buffer_));
            buffer_ = deflater_->spare();
        } else {
            // libtiff's codecs may work in the buffer they are given: only ours, or uncompressed rows.
            void* data = from ? const_cast<std::uint8_t*>(from) : buffer_.data();
            // Uncompressed rows in our byte order are the strip's bytes as they stand: written raw,
            // libtiff does not copy them through its own buffer first.
            const bool raw = compression_ == COMPRESSION_NONE && !TIFFIsByteSwapped(t_);
            if ((raw ? TIFFWriteRawStrip(t_, strip_, data, tmsize_t(bytes))
                     : TIFFWriteEncodedStrip(t_, strip_, data, tmsize_t(bytes))) != tmsize_t(bytes))
                fail("write failed");
        }
        ++strip_;
    }

    TIFF* t_;
    TiffMessages& messages_;
    const std::string& name_;
    RowShape shape_;
    std::size_t rowBytes_;
    uint32_t height_, stripRows_ = 0;  // tiles: the tile's height
    uint32_t tileWidth_ = 0;           // 0: strips
    int planes_ = 1;
    bool banded_ = false;  // tiles or separate planes
    uint16_t compression_ = COMPRESSION_NONE;
    std::vector<std::uint8_t> buffer_;  // the strip being gathered
    std::vector<std::uint8_t> chunk_;   // a tile, or a plane's strip
    uint32_t held_ = 0, strip_ = 0;
    std::unique_ptr<StripDeflater> deflater_;
};

class TiffRowEncoder final : public RowEncoder {
public:
    TiffRowEncoder(int fd, const std::string& name, const RowShape& shape, const WriteContext& context)
        : name_(name), shape_(shape) {
        tif_ = openTiff(name.c_str(), fd, "w", messages_);
        if (!tif_) {
            ::close(fd);
            throw HostError(name, "cannot write TIFF: " + said(messages_, "cannot open"));
        }
        writePageTags(tif_.get(), messages_, name, shape, context);
        strips_ = std::make_unique<StripWriter>(tif_.get(), messages_, name_, shape, context);
    }
    void write(const std::uint8_t* rows, int count) override {
        if (written_ + count > shape_.height) throw HostError(name_, "cannot write TIFF: more rows than the image has");
        strips_->write(rows, count);
        written_ += count;
    }
    void finish() override {
        if (written_ != shape_.height) throw HostError(name_, "cannot write TIFF: rows missing");
        strips_->finish();
        strips_.reset();
        if (!TIFFFlush(tif_.get()))
            throw HostError(name_, "cannot write TIFF: " + said(messages_, "flush failed (disk full?)"));
        tif_.reset();
    }

private:
    std::string name_;
    RowShape shape_;
    TiffMessages messages_;  // outlives the file, whose closing may still report
    TiffPtr tif_;
    std::unique_ptr<StripWriter> strips_;  // goes before the file
    int written_ = 0;
};

}  // namespace

std::unique_ptr<RowEncoder> tiffRowEncoder(int fd, const std::string& name, const RowShape& shape,
                                           const WriteContext& context) {
    return std::make_unique<TiffRowEncoder>(fd, name, shape, context);
}

void writeTiff(int fd, const std::string& name, const std::vector<TiffPage>& pages) {
    TiffMessages messages;
    TiffPtr tif = openTiff(name.c_str(), fd, "w", messages);
    if (!tif) {
        ::close(fd);
        throw HostError(name, "cannot write TIFF: " + said(messages, "cannot open"));
    }
    TIFF* t = tif.get();
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Image& image = *pages[i].image;
        writePageTags(t, messages, name, RowShape::of(image), pages[i].context);
        StripWriter strips(t, messages, name, RowShape::of(image), pages[i].context);
        strips.write(
            image.depth == 16 ? reinterpret_cast<const std::uint8_t*>(image.samples16.data()) : image.samples8.data(),
            image.height);
        strips.finish();
        if (pages.size() > 1 && !TIFFWriteDirectory(t))
            throw HostError(name, "cannot write TIFF: " + said(messages, "cannot end page " + std::to_string(i + 1)));
    }
    if (!TIFFFlush(t)) throw HostError(name, "cannot write TIFF: " + said(messages, "flush failed (disk full?)"));
}

}  // namespace noctiva::host::detail
