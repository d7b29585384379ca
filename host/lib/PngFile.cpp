// PNG through libpng's classic interface. libpng reports errors by longjmp, so the functions that
// call setjmp keep only trivially destructible locals; everything else lives in the caller.
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ImageFileInternal.h"
#include "PngEncoder.h"
#include "PngPixels.h"
#include "noctiva/host/Error.h"

namespace noctiva::host::detail {

namespace {

constexpr const char* kXmpKeyword = "XML:com.adobe.xmp";
// Deflate expands at most about 1032 to 1.
constexpr std::uint64_t kDeflateRatio = 1032;
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t(32) << 20;
// Texts kept of a file, in file order; a text is kept up to kMaxChunkBytes. libpng counts text
// chunks down from its cache limit and keeps two fewer than it.
constexpr std::size_t kMaxTexts = 1000;
constexpr png_uint_32 kChunkCacheMax = png_uint_32(kMaxTexts + 2);

struct PngErrors {
    std::jmp_buf jump;
    char message[256] = {};
    // Set by the reader once the header passed: checkDeclaredSize throws, and a C++ exception must
    // not cross libpng, so its verdict comes back through here.
    std::string refusal;
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message ? message : "unknown error");
    std::longjmp(errors->jump, 1);
}
void onPngWarning(png_structp, png_const_charp) {}

struct PngRead {
    const std::string* name = nullptr;
    const ReadLimits* limits = nullptr;
    int channels = 0, depth = 0;
    int fileChannels = 0, fileDepth = 0, fileColourType = 0;
    png_uint_32 width = 0, height = 0;
    std::size_t rowBytes = 0;
    bool interlaced = false;
    const char* unsupported = nullptr;
};

// The size check, outside the setjmp frame's reach of C++ objects it does not own.
bool sizeRefused(PngErrors& errors, PngRead& in) {
    try {
        // Each row as stored: its filter byte and its samples at the file's own depth.
        const std::uint64_t stored = (std::uint64_t(in.width) * in.fileChannels * in.fileDepth + 7) / 8 + 1;
        checkDeclaredSize(*in.name, in.width, in.height, in.channels, in.depth / 8, *in.limits, kDeflateRatio,
                          stored * in.height);
        return false;
    } catch (const HostError& e) {
        errors.refusal = e.reason();
        return true;
    }
}

// Returns the number of texts kept (XMP packets among them).
std::size_t readMetadata(png_structp png, png_infop info, Metadata& m) {
    png_charp iccName = nullptr;
    int iccCompression = 0;
    png_bytep icc = nullptr;
    png_uint_32 iccLength = 0;
    if (png_get_iCCP(png, info, &iccName, &iccCompression, &icc, &iccLength) && icc)
        m.icc.assign(icc, icc + iccLength);
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif) m.exif.assign(exif, exif + exifLength);
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    std::size_t kept = 0;
    for (int i = 0; i < count; ++i) {
        const std::string key = texts[i].key ? texts[i].key : "";
        const std::size_t length = texts[i].compression > 0 ? texts[i].itxt_length : texts[i].text_length;
        // libpng only warns about a tEXt chunk over its cap, and keeps it.
        if (length > kMaxChunkBytes) continue;
        ++kept;
        std::string value = texts[i].text ? std::string(texts[i].text, length) : std::string();
        if (key == kXmpKeyword)
            m.xmp = std::move(value);
        else
            m.texts.emplace_back(key, std::move(value));
    }
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && rx > 0 && ry > 0) {
        if (unit == PNG_RESOLUTION_METER)
            m.resolution = Metadata::Resolution{rx / 100.0, ry / 100.0, Metadata::Unit::Centimetre};
        else
            m.resolution = Metadata::Resolution{double(rx), double(ry), Metadata::Unit::None};
    }
    png_fixed_point gamma = 0;
    if (png_get_gAMA_fixed(png, info, &gamma)) m.pngGamma = gamma;
    std::array<png_fixed_point, 8> c{};
    if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]))
        m.pngChromaticities = std::array<std::int32_t, 8>{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
    int intent = 0;
    if (png_get_sRGB(png, info, &intent)) m.pngSrgbIntent = intent;
    m.pngModified = png_get_valid(png, info, PNG_INFO_tIME) != 0;
    return kept;
}

// The background colour as the pixels are served: a palette's entry, low-depth grey widened as
// libpng widens the samples.
void readBackground(png_structp png, png_infop info, const PngRead& in, Metadata& m) {
    png_color_16p background = nullptr;
    if (!png_get_bKGD(png, info, &background) || !background) return;
    Metadata::Background b;
    b.depth = in.depth;
    if (in.fileColourType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int entries = 0;
        if (!png_get_PLTE(png, info, &palette, &entries) || background->index >= entries) return;
        const png_color& c = palette[background->index];
        b.rgb = {c.red, c.green, c.blue};
    } else if (!(in.fileColourType & PNG_COLOR_MASK_COLOR)) {
        const std::uint32_t fileMax = (1u << in.fileDepth) - 1, max = (1u << in.depth) - 1;
        const auto grey = std::uint16_t((std::min<std::uint32_t>(background->gray, fileMax) * max + fileMax / 2) / fileMax);
        b.rgb = {grey, grey, grey};
    } else {
        b.rgb = {background->red, background->green, background->blue};
    }
    m.pngBackground = b;
}

// The background colour at `depth` bits, grey (the red sample) or RGB.
png_color_16 backgroundAt(const Metadata::Background& b, int depth) {
    const std::uint32_t from = (1u << b.depth) - 1, to = (1u << depth) - 1;
    const auto scaled = [&](std::uint16_t v) { return png_uint_16((std::min<std::uint32_t>(v, from) * to + from / 2) / from); };
    png_color_16 c{};
    c.red = scaled(b.rgb[0]);
    c.green = scaled(b.rgb[1]);
    c.blue = scaled(b.rgb[2]);
    c.gray = c.red;
    return c;
}

// Reads up to the pixels. Returns false with errors.message or errors.refusal set when the file
// cannot be read.
bool readHeaderCore(png_structp png, png_infop info, std::FILE* file, PngErrors& errors, PngRead& in) {
    if (setjmp(errors.jump)) return false;
    png_init_io(png, file);
    // A chunk's declared length is allocated as it stands: cap it (a profile or XMP packet of
    // more is no photo's), and the number of text and unknown chunks kept.
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_chunk_cache_max(png, kChunkCacheMax);
    png_read_info(png, info);
    int bitDepth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &in.width, &in.height, &bitDepth, &colourType, &interlace, nullptr, nullptr);
    in.fileChannels = png_get_channels(png, info);
    in.fileDepth = bitDepth;
    in.fileColourType = colourType;
    in.interlaced = interlace != PNG_INTERLACE_NONE;
    // Palettes and transparency become RGB(A), low-depth grey becomes 8 bits.
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (in.interlaced) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    in.channels = png_get_channels(png, info);
    in.depth = png_get_bit_depth(png, info);
    if (in.depth != 8 && in.depth != 16) {
        in.unsupported = "unsupported PNG bit depth";
        return true;
    }
    if (sizeRefused(errors, in)) return false;
    in.rowBytes = png_get_rowbytes(png, info);
    return true;
}

// Rows `rows` in file order; the last call also reads past the pixels (texts after them land in
// `info` too).
bool readRowsCore(png_structp png, png_infop info, PngErrors& errors, png_bytepp rows, png_uint_32 count, bool last) {
    if (setjmp(errors.jump)) return false;
    png_read_rows(png, rows, nullptr, count);
    if (last) png_read_end(png, info);
    return true;
}

void setText(std::vector<png_text>& texts, const char* key, const std::string& value, bool international) {
    png_text t{};
    t.compression = international ? PNG_ITXT_COMPRESSION_NONE
                                  : (value.size() > 1024 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE);
    t.key = const_cast<png_charp>(key);
    t.text = const_cast<png_charp>(value.data());
    if (international)
        t.itxt_length = value.size();
    else
        t.text_length = value.size();
    texts.push_back(t);
}

void writeMetadata(png_structp png, png_infop info, const Metadata& m, std::vector<png_text>& texts) {
    if (!m.icc.empty()) png_set_iCCP(png, info, "ICC profile", 0, m.icc.data(), png_uint_32(m.icc.size()));
    if (!m.exif.empty()) png_set_eXIf_1(png, info, png_uint_32(m.exif.size()), const_cast<png_bytep>(m.exif.data()));
    for (const auto& [key, value] : m.texts) {
        if (key.empty() || key.size() > 79) continue;  // PNG keywords are 1 to 79 bytes
        const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return (unsigned char)c < 0x80; });
        setText(texts, key.c_str(), value, !ascii);
    }
    if (!m.xmp.empty()) setText(texts, kXmpKeyword, m.xmp, true);
    if (!texts.empty()) png_set_text(png, info, texts.data(), int(texts.size()));
    if (m.resolution) {
        const Metadata::Resolution& r = *m.resolution;
        const double perMetre = r.unit == Metadata::Unit::Inch ? 100 / 2.54 : r.unit == Metadata::Unit::Centimetre ? 100 : 1;
        png_set_pHYs(png, info, png_uint_32(std::lround(r.x * perMetre)), png_uint_32(std::lround(r.y * perMetre)),
                     r.unit == Metadata::Unit::None ? PNG_RESOLUTION_UNKNOWN : PNG_RESOLUTION_METER);
    }
    if (m.pngGamma) png_set_gAMA_fixed(png, info, *m.pngGamma);
    if (const auto& c = m.pngChromaticities) png_set_cHRM_fixed(png, info, c->at(0), c->at(1), c->at(2), c->at(3),
                                                                  c->at(4), c->at(5), c->at(6), c->at(7));
    if (m.pngSrgbIntent) png_set_sRGB(png, info, *m.pngSrgbIntent);
}

// The signature, the header and every chunk before the pixel data, through libpng.
bool writeHeader(png_structp png, png_infop info, std::FILE* file, PngErrors& errors, const png_uint_32 size[2],
                 int channels, int depth, const Metadata* metadata, std::vector<png_text>& texts) {
    if (setjmp(errors.jump)) return false;
    png_init_io(png, file);
    // A profile or chunk libpng finds odd is left out with a warning, not a failed write.
    png_set_benign_errors(png, 1);
    static const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, size[0], size[1], depth, types[channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (metadata) writeMetadata(png, info, *metadata, texts);
    if (metadata && metadata->pngBackground) {
        png_color_16 background = backgroundAt(*metadata->pngBackground, depth);
        png_set_bKGD(png, info, &background);
    }
    // The picture changes now: a time of last change says so.
    png_time now{};
    if (metadata && metadata->pngModified) {
        png_convert_from_time_t(&now, std::time(nullptr));
        png_set_tIME(png, info, &now);
    }
    png_write_info(png, info);
    return true;
}

void writeBytes(std::FILE* file, const std::string& name, const std::uint8_t* bytes, std::size_t size) {
    if (std::fwrite(bytes, 1, size, file) != size) throw HostError(name, "cannot write PNG: write failed (disk full?)");
}

bool isTextChunk(const unsigned char* type) {
    return std::memcmp(type, "tEXt", 4) == 0 || std::memcmp(type, "zTXt", 4) == 0 || std::memcmp(type, "iTXt", 4) == 0;
}

struct ChunkWalk {
    std::vector<std::uint8_t> after;  // the metadata chunks that follow the image data, whole as stored
    std::size_t texts = 0;            // text chunks in the file
};

// libpng allocates a chunk's declared length before reading it: walk the chunk headers first and
// refuse a chunk that runs past the end of the file. Leaves `file` at its start.
ChunkWalk checkChunkLengths(std::FILE* file, const std::string& name, std::uint64_t fileSize) {
    std::uint64_t at = 8;  // the signature
    unsigned char header[8];
    bool pixelsSeen = false;
    ChunkWalk walk;
    std::vector<std::uint8_t>& after = walk.after;
    while (at + 8 <= fileSize) {
        if (std::fseek(file, long(at), SEEK_SET) != 0 || std::fread(header, 1, 8, file) != 8) break;
        const std::uint64_t length = bigEndian32(header);
        if (at + 12 + length > fileSize)
            throw HostError(name, "broken PNG file: a chunk of " + std::to_string(length) +
                                      " bytes runs past the end of the file");
        if (std::memcmp(header + 4, "IEND", 4) == 0) break;
        if (std::memcmp(header + 4, "IDAT", 4) == 0) pixelsSeen = true;
        const bool text = isTextChunk(header + 4);
        walk.texts += text;
        // Texts past the cap and chunks over it are not kept.
        const bool metadata = (text && walk.texts <= kMaxTexts) || std::memcmp(header + 4, "eXIf", 4) == 0 ||
                              std::memcmp(header + 4, "tIME", 4) == 0;
        if (pixelsSeen && metadata && length <= kMaxChunkBytes) {
            const std::size_t start = after.size();
            after.resize(start + 12 + length);
            std::memcpy(after.data() + start, header, 8);
            if (std::fread(after.data() + start + 8, 1, length + 4, file) != length + 4) after.resize(start);
        }
        at += 12 + length;
    }
    std::rewind(file);
    return walk;
}

// A 1 x 1 grey PNG carrying `trailing` (whole chunks) after its pixel: libpng reads the metadata
// that follows a file's pixels from it without inflating the file's pixel data.
std::vector<std::uint8_t> stubPngWith(const std::vector<std::uint8_t>& trailing) {
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto chunk = [&png](const char* type, const std::uint8_t* data, std::size_t size) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(size >> shift));
        const std::size_t body = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data, data + size);
        const uLong crc = crc32(0, png.data() + body, uInt(size + 4));
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(crc >> shift));
    };
    const std::uint8_t header[13] = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
    chunk("IHDR", header, sizeof header);
    const std::uint8_t row[2] = {0, 0};  // filter type none, one black sample
    std::array<std::uint8_t, 32> pixels{};
    uLongf size = pixels.size();
    compress(pixels.data(), &size, row, sizeof row);
    chunk("IDAT", pixels.data(), size);
    png.insert(png.end(), trailing.begin(), trailing.end());
    chunk("IEND", nullptr, 0);
    return png;
}

struct MemoryInput {
    const std::uint8_t* at;
    std::size_t left;
};
void readMemory(png_structp png, png_bytep out, png_size_t size) {
    auto* in = static_cast<MemoryInput*>(png_get_io_ptr(png));
    if (size > in->left) png_error(png, "unexpected end of data");
    std::memcpy(out, in->at, size);
    in->at += size;
    in->left -= size;
}

bool readStubCore(png_structp png, png_infop info, PngErrors& errors, MemoryInput* input) {
    if (setjmp(errors.jump)) return false;
    png_set_read_fn(png, input, readMemory);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_chunk_cache_max(png, kChunkCacheMax);
    png_read_info(png, info);
    png_read_update_info(png, info);
    png_byte sample = 0;
    png_read_row(png, &sample, nullptr);
    png_read_end(png, info);
    return true;
}

// The metadata chunks that follow a file's pixels (from checkChunkLengths) added to `m` as libpng
// would have read them at the end of the file: texts after the earlier ones (an XMP packet there
// replaces an earlier one), the first EXIF block kept.
// Returns the number of texts kept.
std::size_t addTrailingMetadata(const std::string& name, const std::vector<std::uint8_t>& trailing, Metadata& m) {
    const std::vector<std::uint8_t> stub = stubPngWith(trailing);
    struct Reader {
        PngErrors errors;
        png_structp png = nullptr;
        png_infop info = nullptr;
        ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
    } r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.errors, onPngError, onPngWarning);
    r.info = r.png ? png_create_info_struct(r.png) : nullptr;
    if (!r.info) throw HostError(name, "out of memory reading PNG");
    MemoryInput input{stub.data(), stub.size()};
    if (!readStubCore(r.png, r.info, r.errors, &input))
        throw HostError(name, std::string("broken PNG file: ") + r.errors.message);
    Metadata after;
    const std::size_t kept = readMetadata(r.png, r.info, after);
    m.texts.insert(m.texts.end(), std::make_move_iterator(after.texts.begin()),
                   std::make_move_iterator(after.texts.end()));
    if (!after.xmp.empty()) m.xmp = std::move(after.xmp);
    if (m.exif.empty()) m.exif = std::move(after.exif);
    m.pngModified = m.pngModified || after.pngModified;
    return kept;
}

}  // namespace

namespace {

// Big-endian 16-bit rows as stored, to native samples.
void swapFrom16BigEndian(const png_byte* in, std::uint8_t* out, std::size_t samples) {
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint16_t v = std::uint16_t(in[i * 2] << 8 | in[i * 2 + 1]);
        std::memcpy(out + i * 2, &v, 2);
    }
}

class PngRowDecoder final : public RowDecoder {
public:
    // `textsAfter`: the texts that follow the pixels are read into `out` after the last row
    // (not when another thread may be reading `out` by then).
    // `trailing`: the metadata chunks that follow the pixels, read first so that the whole
    // metadata is known before the first row.
    // `texts`: the text chunks in the file, to tell those not kept.
    PngRowDecoder(std::FILE* file, const std::string& name, const ReadLimits& limits, LoadedImage& out,
                  bool textsAfter, std::size_t texts, const std::vector<std::uint8_t>* trailing = nullptr)
        : name_(name), out_(out), textsAfter_(textsAfter), texts_(texts) {
        open(file, limits);
        startPixelRows(file);
        std::size_t kept = readMetadata(png_, info_, out.metadata);
        readBackground(png_, info_, read_, out.metadata);
        if (trailing) kept += addTrailingMetadata(name_, *trailing, out.metadata);
        if (!textsAfter_) noteTextsLeftOut(kept);
        out.image = Image();
        out.image.width = int(read_.width);
        out.image.height = int(read_.height);
        out.image.channels = read_.channels;
        out.image.depth = read_.depth;
    }
    PngRowDecoder(const PngRowDecoder&) = delete;
    PngRowDecoder& operator=(const PngRowDecoder&) = delete;

    void read(std::uint8_t* rows, int count) override {
        if (read_.interlaced) return readInterlaced(rows, count);
        const bool wide = read_.depth == 16;
        if (wide) line_.resize(read_.rowBytes);
        for (int i = 0; i < count; ++i) {
            std::uint8_t* row = rows + std::size_t(i) * read_.rowBytes;
            png_bytep target = wide ? line_.data() : row;
            if (pixels_) pixels_->read(target, 1);
            else decode(&target, 1);
            if (wide) swapFrom16BigEndian(line_.data(), row, read_.rowBytes / 2);
        }
    }

private:
    void open(std::FILE* file, const ReadLimits& limits) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, onPngError, onPngWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_) {
            png_destroy_read_struct(&png_, nullptr, nullptr);
            throw HostError(name_, "out of memory reading PNG");
        }
        read_ = PngRead();
        read_.name = &name_;
        read_.limits = &limits;
        const bool ok = readHeaderCore(png_, info_, file, errors_, read_);
        read_.limits = nullptr;
        if (!errors_.refusal.empty()) throw HostError(name_, errors_.refusal);
        if (!ok) throw HostError(name_, std::string("broken PNG file: ") + errors_.message);
        if (read_.unsupported) throw HostError(name_, std::string(read_.unsupported) + " (only 1 to 16 bits)");
    }

    // Rows of whole-byte samples that need no expansion come from our own two-thread reader once
    // libpng has read up to them; the metadata after the pixels then comes from the chunk walk, so
    // libpng has nothing more to read.
    void startPixelRows(std::FILE* file) {
        const int type = read_.fileColourType;
        const bool plain = type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA ||
                           type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA;
        if (textsAfter_ || read_.interlaced || !plain || (read_.fileDepth != 8 && read_.fileDepth != 16) ||
            png_get_valid(png_, info_, PNG_INFO_tRNS))
            return;
        // libpng stops after the first IDAT chunk's length and type.
        const long at = std::ftell(file);
        if (at < 8 + 8) return;
        pixels_.emplace(file, at - 8, read_.rowBytes, read_.height, read_.fileChannels * read_.fileDepth / 8, name_);
    }

    void decode(png_bytepp rows, png_uint_32 count) {
        next_ += count;
        const bool last = next_ == read_.height;
        if (!readRowsCore(png_, info_, errors_, rows, count, last))
            throw HostError(name_, std::string("broken PNG file: ") + errors_.message);
        if (last && textsAfter_) {
            out_.metadata = Metadata();
            noteTextsLeftOut(readMetadata(png_, info_, out_.metadata));
            readBackground(png_, info_, read_, out_.metadata);
        }
    }
    void noteTextsLeftOut(std::size_t kept) {
        if (kept < texts_)
            out_.warnings.push_back(std::to_string(texts_ - kept) + " of its " + std::to_string(texts_) +
                                    " text chunks left out (kept: the first " + std::to_string(kMaxTexts) +
                                    ", each of at most " + std::to_string(kMaxChunkBytes >> 20) + " MB)");
    }
    // Every pass covers the whole image: it is decoded whole at the first request.
    void readInterlaced(std::uint8_t* rows, int count) {
        if (whole_.empty()) {
            whole_.resize(read_.rowBytes * read_.height);
            std::vector<png_bytep> pointers(read_.height);
            for (png_uint_32 y = 0; y < read_.height; ++y) pointers[y] = whole_.data() + y * read_.rowBytes;
            decode(pointers.data(), read_.height);
        }
        const std::size_t bytes = std::size_t(count) * read_.rowBytes;
        if (read_.depth == 16)
            swapFrom16BigEndian(whole_.data() + handed_, rows, bytes / 2);
        else
            std::memcpy(rows, whole_.data() + handed_, bytes);
        handed_ += bytes;
    }

    std::string name_;
    LoadedImage& out_;
    bool textsAfter_;
    std::size_t texts_;
    PngErrors errors_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngRead read_;
    png_uint_32 next_ = 0;
    std::vector<png_byte> line_, whole_;
    std::size_t handed_ = 0;
    std::optional<PngPixelRows> pixels_;
    ReleaseOnExit release_{[](void* self) {
                               auto* d = static_cast<PngRowDecoder*>(self);
                               png_destroy_read_struct(&d->png_, &d->info_, nullptr);
                           },
                           this};
};

// The streamed writer's face of the PNG encoder: rows in the image's layout (16-bit samples in
// host order), the file closed with every error checked at the end.
class PngRowEncoder final : public RowEncoder {
public:
    PngRowEncoder(int fd, const std::string& name, const RowShape& shape, const WriteContext& context)
        : name_(name),
          wide_(shape.depth == 16),
          file_(openWriteStream(fd, name)),
          encoder_(file_.get(), name, shape.width, shape.height, shape.channels, shape.depth, context) {}

    void write(const std::uint8_t* rows, int count) override {
        if (wide_)
            encoder_.addRows(reinterpret_cast<const std::uint16_t*>(rows), std::size_t(count));
        else
            encoder_.addRows(rows, std::size_t(count));
    }
    void finish() override {
        encoder_.finish();
        closeWriteStream(std::move(file_), name_);
    }

private:
    std::string name_;
    bool wide_;
    WriteStream file_;
    PngEncoder encoder_;
};

}  // namespace

std::unique_ptr<RowDecoder> pngRowDecoder(std::FILE* file, const std::string& name, const ReadLimits& limits,
                                          LoadedImage& out, bool wholeFileOnly) {
    const ChunkWalk walk = checkChunkLengths(file, name, limits.fileSize);
    return std::make_unique<PngRowDecoder>(file, name, limits, out, wholeFileOnly, walk.texts,
                                           walk.after.empty() || wholeFileOnly ? nullptr : &walk.after);
}

std::unique_ptr<RowEncoder> pngRowEncoder(int fd, const std::string& name, const RowShape& shape,
                                          const WriteContext& context) {
    return std::make_unique<PngRowEncoder>(fd, name, shape, context);
}

void readPng(std::FILE* file, const std::string& name, const ReadLimits& limits, LoadedImage& out) {
    const std::unique_ptr<RowDecoder> rows = pngRowDecoder(file, name, limits, out, true);
    Image image(out.image.width, out.image.height, out.image.channels, out.image.depth);
    rows->read(image.depth == 16 ? reinterpret_cast<std::uint8_t*>(image.samples16.data()) : image.samples8.data(),
               image.height);
    out.image = std::move(image);
}

int pngDeflateLevel(Compression compression) { return kPngDeflateLevels.of(compression); }

PngEncoder::PngEncoder(std::FILE* file, const std::string& name, int width, int height, int channels, int depth,
                       const WriteContext& context)
    : file_(file), name_(name), rowSamples_(std::size_t(width) * channels), rowsLeft_(std::size_t(height)) {
    PngErrors errors;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw HostError(name, "out of memory writing PNG");
    }
    std::vector<png_text> texts;
    texts.reserve(context.metadata ? context.metadata->texts.size() + 1 : 0);
    const png_uint_32 size[2] = {png_uint_32(width), png_uint_32(height)};
    const bool ok = writeHeader(png, info, file, errors, size, channels, depth, context.metadata, texts);
    png_destroy_write_struct(&png, &info);
    if (!ok) throw HostError(name, std::string("cannot write PNG: ") + errors.message);
    const int pixelBytes = channels * depth / 8;
    data_ = std::make_unique<PngDataWriter>(
        rowSamples_ * (depth / 8), pixelBytes, pngDeflateLevel(context.compression),
        std::max(1u, std::thread::hardware_concurrency()),
        [file, name](const std::uint8_t* bytes, std::size_t n) { writeBytes(file, name, bytes, n); });
}

PngEncoder::~PngEncoder() = default;

void PngEncoder::addRows(const std::uint8_t* rows, std::size_t count) {
    if (count > rowsLeft_) throw HostError(name_, "cannot write PNG: more rows than the image has");
    rowsLeft_ -= count;
    data_->addRows(rows, count);
}

void PngEncoder::addRows(const std::uint16_t* rows, std::size_t count) {
    if (count > rowsLeft_) throw HostError(name_, "cannot write PNG: more rows than the image has");
    rowsLeft_ -= count;
    // The file holds 16-bit samples big-endian; converted a few rows at a time.
    const std::size_t step = std::max<std::size_t>(1, (std::size_t(1) << 20) / (rowSamples_ * 2));
    for (std::size_t done = 0; done < count; done += step) {
        const std::size_t n = std::min(step, count - done) * rowSamples_;
        bigEndian_.resize(n * 2);
        const std::uint16_t* from = rows + done * rowSamples_;
        for (std::size_t i = 0; i < n; ++i) {
            bigEndian_[i * 2] = std::uint8_t(from[i] >> 8);
            bigEndian_[i * 2 + 1] = std::uint8_t(from[i]);
        }
        data_->addRows(bigEndian_.data(), std::min(step, count - done));
    }
}

void PngEncoder::finish() {
    if (rowsLeft_ != 0) throw HostError(name_, "cannot write PNG: " + std::to_string(rowsLeft_) + " rows missing");
    try {
        data_->finish();
    } catch (const HostError&) {
        throw;
    } catch (const std::exception& e) {
        if (isMemoryShortage(e)) throw;  // told by the caller, who knows what it was doing
        throw HostError(name_, std::string("cannot write PNG: ") + e.what());
    }
    static const std::uint8_t end[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    writeBytes(file_, name_, end, sizeof end);
}

void writePng(int fd, const std::string& name, const Image& image, const WriteContext& context) {
    const std::unique_ptr<RowEncoder> rows = pngRowEncoder(fd, name, RowShape::of(image), context);
    rows->write(image.depth == 16 ? reinterpret_cast<const std::uint8_t*>(image.samples16.data()) : image.samples8.data(),
                image.height);
    rows->finish();
}

}  // namespace noctiva::host::detail
