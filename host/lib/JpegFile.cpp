// JPEG through libjpeg-turbo: baseline and progressive, Huffman or arithmetic coded, grey or YCbCr,
// 8 bits. libjpeg reports errors by longjmp, so the functions that call setjmp keep only trivially
// destructible locals.
// Its warnings are corrupt data (a truncated scan, a bad Huffman code) and count as errors: a
// damaged photo is refused, never filtered with grey blocks in it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>

#include "ImageFileInternal.h"
#include "noctiva/host/Error.h"

namespace noctiva::host::detail {

namespace {

// With Huffman codes every full-resolution component spends at least one bit per 8 x 8 block on its
// DC value; arithmetic coding can spend far less, so it gets a looser bound.
constexpr std::uint64_t kJpegRatio = 8 * 64 * 3;
constexpr std::uint64_t kArithmeticJpegRatio = 65536;
// A file of several scans (progressive, or sequential by component) is held whole as coefficients,
// 128 bytes an 8 x 8 block, and each scan decodes every block of its components: a few kilobytes of
// scans can cost minutes. So the blocks the scans visit are bounded by the image's own blocks
// (libjpeg's own progression visits them 5 to 6 times); small images by the scan count alone.
constexpr int kMaxScans = 1000;
constexpr std::uint64_t kMaxScanPasses = 16;
constexpr std::uint64_t kFreeScanBlocks = std::uint64_t(1) << 22;
constexpr std::uint64_t kCoefficientBlockBytes = sizeof(JBLOCK);

const char kExifHeader[] = "Exif\0\0";  // 6 bytes
const char kXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // and its terminating zero
const char kPhotoshopHeader[] = "Photoshop 3.0";  // and its terminating zero
constexpr unsigned kMaxMarker = 65533;  // a marker's payload

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
    bool overLimit = false;  // the message names a limit of ours, not damage
};

[[noreturn]] void onJpegError(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}
void onJpegMessage(j_common_ptr info, int level) {
    if (level < 0) onJpegError(info);  // corrupt data
}

// libjpeg calls the monitor before each row of a scan it decodes, so a scan is counted, and refused,
// before any of its data is decoded.
struct ScanBudget {
    jpeg_progress_mgr manager{};  // first: libjpeg hands this member back
    int countedScan = 0;
    std::uint64_t blocksVisited = 0;
    std::uint64_t blockBudget = 0;
};

[[noreturn]] void refuseScans(j_decompress_ptr cinfo, bool tooMany) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (tooMany)
        std::snprintf(errors->message, JMSG_LENGTH_MAX, "JPEG of more than %d scans (broken or hostile file)",
                      kMaxScans);
    else
        std::snprintf(errors->message, JMSG_LENGTH_MAX,
                      "JPEG of %u x %u pixels refused at scan %d: its scans would decode every 8 x 8 block more "
                      "than %d times, the limit (broken or hostile file)",
                      unsigned(cinfo->image_width), unsigned(cinfo->image_height), cinfo->input_scan_number,
                      int(kMaxScanPasses));
    errors->overLimit = true;
    std::longjmp(errors->jump, 1);
}

void onJpegProgress(j_common_ptr info) {
    if (!info->is_decompressor) return;
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(info);
    auto* budget = reinterpret_cast<ScanBudget*>(info->progress);
    if (cinfo->input_scan_number == budget->countedScan) return;
    budget->countedScan = cinfo->input_scan_number;
    if (cinfo->input_scan_number > kMaxScans) refuseScans(cinfo, true);
    for (int c = 0; c < cinfo->comps_in_scan; ++c)
        budget->blocksVisited +=
            std::uint64_t(cinfo->cur_comp_info[c]->width_in_blocks) * cinfo->cur_comp_info[c]->height_in_blocks;
    if (budget->blocksVisited > budget->blockBudget) refuseScans(cinfo, false);
}

// The blocks of every component as libjpeg stores them (whole MCUs).
std::uint64_t coefficientBlocks(const jpeg_decompress_struct& cinfo) {
    std::uint64_t blocks = 0;
    for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        const auto wholeMcus = [](std::uint64_t n, int factor) {
            return (n + unsigned(factor) - 1) / unsigned(factor) * unsigned(factor);
        };
        blocks += wholeMcus(comp.width_in_blocks, comp.h_samp_factor) *
                  wholeMcus(comp.height_in_blocks, comp.v_samp_factor);
    }
    return blocks;
}

struct JpegRead {
    const std::string* name = nullptr;
    const ReadLimits* limits = nullptr;
    LoadedImage* out = nullptr;
    ScanBudget* scans = nullptr;
    std::string refusal;
    int width = 0, height = 0, channels = 0;
    bool oneHuffmanScan = false;  // what a second decompressor can skip rows of
    bool unsupported = false;
};

bool sizeRefused(JpegRead& in, bool arithmetic, std::uint64_t coefficientBytes) {
    try {
        checkDeclaredSize(*in.name, std::uint64_t(in.width), std::uint64_t(in.height), in.channels, 1, *in.limits,
                          arithmetic ? kArithmeticJpegRatio : kJpegRatio, 0, coefficientBytes);
        return false;
    } catch (const HostError& e) {
        in.refusal = e.reason();
        return true;
    }
}

bool startsWith(const jpeg_saved_marker_ptr m, const char* header, std::size_t length) {
    return m->data_length >= length && std::memcmp(m->data, header, length) == 0;
}

// The IPTC records of a Photoshop resource block (resource 0x0404).
std::vector<std::uint8_t> iptcFromPhotoshop(const std::uint8_t* p, std::size_t size) {
    std::size_t at = 0;
    while (at + 12 <= size && std::memcmp(p + at, "8BIM", 4) == 0) {
        const unsigned id = unsigned(p[at + 4]) << 8 | p[at + 5];
        const std::size_t nameLength = p[at + 6];
        std::size_t pos = at + 6 + ((nameLength + 2) & ~std::size_t(1));  // Pascal name padded to even
        if (pos + 4 > size) break;
        const std::size_t length = std::size_t(p[pos]) << 24 | std::size_t(p[pos + 1]) << 16 |
                                   std::size_t(p[pos + 2]) << 8 | p[pos + 3];
        pos += 4;
        if (length > size - pos) break;
        if (id == 0x0404) return std::vector<std::uint8_t>(p + pos, p + pos + length);
        at = pos + length + (length & 1);
    }
    return {};
}

void readMetadata(const jpeg_decompress_struct& cinfo, Metadata& m) {
    for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker; marker = marker->next) {
        const std::uint8_t* data = marker->data;
        if (marker->marker == JPEG_APP0 + 1 && m.exif.empty() && startsWith(marker, kExifHeader, 6))
            m.exif.assign(data + 6, data + marker->data_length);
        else if (marker->marker == JPEG_APP0 + 1 && startsWith(marker, kXmpHeader, sizeof kXmpHeader))
            m.xmp.assign(reinterpret_cast<const char*>(data) + sizeof kXmpHeader,
                         marker->data_length - sizeof kXmpHeader);
        else if (marker->marker == JPEG_APP0 + 13 && startsWith(marker, kPhotoshopHeader, sizeof kPhotoshopHeader))
            m.iptc = iptcFromPhotoshop(data + sizeof kPhotoshopHeader, marker->data_length - sizeof kPhotoshopHeader);
        else if (marker->marker == JPEG_COM)
            m.texts.emplace_back("Comment", std::string(reinterpret_cast<const char*>(data), marker->data_length));
    }
    if (cinfo.saw_JFIF_marker && cinfo.X_density > 0 && cinfo.Y_density > 0 && cinfo.density_unit <= 2) {
        const Metadata::Unit units[] = {Metadata::Unit::None, Metadata::Unit::Inch, Metadata::Unit::Centimetre};
        m.resolution = Metadata::Resolution{double(cinfo.X_density), double(cinfo.Y_density), units[cinfo.density_unit]};
        // 1:1 without a unit says nothing.
        if (cinfo.density_unit == 0 && cinfo.X_density == cinfo.Y_density) m.resolution.reset();
    }
}

using QuantTable = std::array<UINT16, DCTSIZE2>;

// libjpeg's luminance table at each quality from 1 to 100, as its writer (and ours) scales it.
bool scaledLuminanceTables(std::array<QuantTable, 100>& tables) {
    jpeg_compress_struct cinfo{};
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = onJpegError;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    for (int q = 1; q <= 100; ++q) {
        jpeg_set_quality(&cinfo, q, TRUE);
        std::copy_n(cinfo.quant_tbl_ptrs[0]->quantval, DCTSIZE2, tables[std::size_t(q - 1)].begin());
    }
    jpeg_destroy_compress(&cinfo);
    return true;
}

// The quality whose scaled table is closest to `table` (the higher one on a tie): exact for a file
// libjpeg wrote, near for one with tables of its own. 0 when libjpeg could not give its tables.
int estimatedQuality(const JQUANT_TBL& table) {
    static const std::optional<std::array<QuantTable, 100>> scaled = [] {
        std::array<QuantTable, 100> tables{};
        return scaledLuminanceTables(tables) ? std::optional(tables) : std::nullopt;
    }();
    if (!scaled) return 0;
    int best = 0;
    std::uint64_t bestDistance = UINT64_MAX;
    for (int q = 100; q >= 1; --q) {
        const QuantTable& candidate = (*scaled)[std::size_t(q - 1)];
        std::uint64_t distance = 0;
        for (int i = 0; i < DCTSIZE2; ++i)
            distance += std::uint64_t(std::abs(int(candidate[std::size_t(i)]) - int(table.quantval[i])));
        if (distance < bestDistance) {
            best = q;
            bestDistance = distance;
        }
    }
    return best;
}

bool readHeaderCore(jpeg_decompress_struct& cinfo, JpegErrors& errors, std::FILE* file, JpegRead& in) {
    if (setjmp(errors.jump)) return false;
    jpeg_stdio_src(&cinfo, file);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 13, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (cinfo.num_components == 1) {
        cinfo.out_color_space = JCS_GRAYSCALE;
        in.channels = 1;
    } else if (cinfo.num_components == 3 && (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB)) {
        cinfo.out_color_space = JCS_RGB;
        in.channels = 3;
    } else {
        in.unsupported = true;
        return true;
    }
    in.width = int(std::min<JDIMENSION>(cinfo.image_width, 1u << 30));
    in.height = int(std::min<JDIMENSION>(cinfo.image_height, 1u << 30));
    const std::uint64_t blocks = coefficientBlocks(cinfo);
    in.scans->blockBudget = std::max(kFreeScanBlocks, kMaxScanPasses * blocks);
    // A file of one scan is decoded a row of blocks at a time; any other is held whole.
    const bool multipleScans = jpeg_has_multiple_scans(&cinfo);
    in.oneHuffmanScan = !multipleScans && !cinfo.arith_code;
    if (sizeRefused(in, cinfo.arith_code, multipleScans ? blocks * kCoefficientBlockBytes : 0)) return true;
    in.out->jpegProgressive = cinfo.progressive_mode;
    // The table number is not checked before decoding starts.
    const int table = cinfo.comp_info[0].quant_tbl_no;
    if (table >= 0 && table < NUM_QUANT_TBLS && cinfo.quant_tbl_ptrs[table])
        in.out->jpegQuality = estimatedQuality(*cinfo.quant_tbl_ptrs[table]);
    // The saved markers live until the decompression ends.
    readMetadata(cinfo, in.out->metadata);
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &iccLength) && icc) {
        in.out->metadata.icc.assign(icc, icc + iccLength);
        std::free(icc);
    }
    if (cinfo.num_components == 3 && cinfo.comp_info[1].h_samp_factor == 1 && cinfo.comp_info[1].v_samp_factor == 1 &&
        cinfo.comp_info[2].h_samp_factor == 1 && cinfo.comp_info[2].v_samp_factor == 1)
        in.out->jpegLumaSampling = {cinfo.comp_info[0].h_samp_factor, cinfo.comp_info[0].v_samp_factor};
    jpeg_start_decompress(&cinfo);
    return true;
}

// The next `count` rows; after the last, the rest of the file.
bool readRowsCore(jpeg_decompress_struct& cinfo, JpegErrors& errors, JSAMPLE* rows, std::size_t rowBytes, int count) {
    if (setjmp(errors.jump)) return false;
    for (int i = 0; i < count; ++i) {
        JSAMPROW row = rows + rowBytes * std::size_t(i);
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
    }
    if (cinfo.output_scanline == cinfo.output_height) jpeg_finish_decompress(&cinfo);
    return true;
}

// The file's rows [first, end) by a decompressor of its own over the file's bytes: it skips the rows
// above (their codes are still read, so damage there is still found) and reads to the end.
struct OutputShape {
    J_COLOR_SPACE space = JCS_UNKNOWN;
    JDIMENSION width = 0, height = 0;
    int components = 0;
};

bool readLowerRowsCore(jpeg_decompress_struct& cinfo, JpegErrors& errors, const std::uint8_t* bytes, std::size_t size,
                       const OutputShape& like, int first, int end, JSAMPLE* rows, std::size_t rowBytes) {
    if (setjmp(errors.jump)) return false;
    jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = like.space;
    jpeg_start_decompress(&cinfo);
    // The file changed under us: nothing of it is trusted.
    if (cinfo.output_width != like.width || cinfo.output_height != like.height ||
        cinfo.output_components != like.components || jpeg_has_multiple_scans(&cinfo)) {
        std::snprintf(errors.message, JMSG_LENGTH_MAX, "the file changed while it was read");
        return false;
    }
    jpeg_skip_scanlines(&cinfo, JDIMENSION(first));
    for (int y = first; y < end; ++y) {
        JSAMPROW row = rows + rowBytes * std::size_t(y - first);
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

// Past the last row without decoding it (another decompressor did).
bool skipToEndCore(jpeg_decompress_struct& cinfo, JpegErrors& errors) {
    if (setjmp(errors.jump)) return false;
    jpeg_skip_scanlines(&cinfo, cinfo.output_height - cinfo.output_scanline);
    jpeg_finish_decompress(&cinfo);
    return true;
}

// The size of a regular file; 0 for anything else (a pipe, a device) or an empty one.
std::size_t regularFileSize(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    return std::size_t(st.st_size);
}

// A regular file's bytes, mapped read-only; none for anything else.
class MappedFile {
public:
    explicit MappedFile(int fd) : size_(regularFileSize(fd)) {
        void* p = size_ ? ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
        if (p == MAP_FAILED) {
            size_ = 0;
            return;
        }
        data_ = static_cast<const std::uint8_t*>(p);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
    const std::uint8_t* data_ = nullptr;
};

// Markers go out in the order readers expect: EXIF first, then the profile, XMP, IPTC, comments.
struct MarkerBlocks {
    std::vector<JOCTET> exif, xmp, iptc;
};

void appendBigEndian(std::vector<JOCTET>& out, std::size_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(JOCTET(value >> (8 * i)));
}

MarkerBlocks markerBlocks(const Metadata& m) {
    MarkerBlocks b;
    if (!m.exif.empty() && m.exif.size() + 6 <= kMaxMarker) {
        b.exif.assign(kExifHeader, kExifHeader + 6);
        b.exif.insert(b.exif.end(), m.exif.begin(), m.exif.end());
    }
    if (!m.xmp.empty() && m.xmp.size() + sizeof kXmpHeader <= kMaxMarker) {
        b.xmp.assign(kXmpHeader, kXmpHeader + sizeof kXmpHeader);
        b.xmp.insert(b.xmp.end(), m.xmp.begin(), m.xmp.end());
    }
    if (!m.iptc.empty() && m.iptc.size() + sizeof kPhotoshopHeader + 13 <= kMaxMarker) {
        b.iptc.assign(kPhotoshopHeader, kPhotoshopHeader + sizeof kPhotoshopHeader);
        const char resource[] = {'8', 'B', 'I', 'M', 0x04, 0x04, 0, 0};  // id 0x0404, empty name
        b.iptc.insert(b.iptc.end(), resource, resource + sizeof resource);
        appendBigEndian(b.iptc, m.iptc.size(), 4);
        b.iptc.insert(b.iptc.end(), m.iptc.begin(), m.iptc.end());
        if (m.iptc.size() & 1) b.iptc.push_back(0);
    }
    return b;
}

bool writeHeaderCore(jpeg_compress_struct& cinfo, JpegErrors& errors, std::FILE* file, const RowShape& shape,
                     const WriteContext& context, const MarkerBlocks& blocks) {
    if (setjmp(errors.jump)) return false;
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = JDIMENSION(shape.width);
    cinfo.image_height = JDIMENSION(shape.height);
    cinfo.input_components = shape.channels;
    cinfo.in_color_space = shape.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(context.quality, 1, 100), TRUE);
    if (shape.channels == 3) {
        // 4:4:4 unless the input was subsampled or another was asked for.
        cinfo.comp_info[0].h_samp_factor = std::clamp(context.jpegLumaSampling[0], 1, 4);
        cinfo.comp_info[0].v_samp_factor = std::clamp(context.jpegLumaSampling[1], 1, 4);
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (context.progressive) jpeg_simple_progression(&cinfo);
    const Metadata* m = context.metadata;
    if (m && m->resolution) {
        const Metadata::Resolution& r = *m->resolution;
        cinfo.density_unit = UINT8(r.unit == Metadata::Unit::Inch ? 1 : r.unit == Metadata::Unit::Centimetre ? 2 : 0);
        cinfo.X_density = UINT16(std::clamp<long>(std::lround(r.x), 1, 65535));
        cinfo.Y_density = UINT16(std::clamp<long>(std::lround(r.y), 1, 65535));
    }
    jpeg_start_compress(&cinfo, TRUE);
    if (!blocks.exif.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, blocks.exif.data(), unsigned(blocks.exif.size()));
    if (m && !m->icc.empty()) jpeg_write_icc_profile(&cinfo, m->icc.data(), unsigned(m->icc.size()));
    if (!blocks.xmp.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, blocks.xmp.data(), unsigned(blocks.xmp.size()));
    if (!blocks.iptc.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 13, blocks.iptc.data(), unsigned(blocks.iptc.size()));
    if (m)
        for (const auto& [key, value] : m->texts)
            if (key == "Comment" && !value.empty() && value.size() <= kMaxMarker)
                jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(value.data()), unsigned(value.size()));
    return true;
}

// The next `count` rows; after the last, the end of the file.
bool writeRowsCore(jpeg_compress_struct& cinfo, JpegErrors& errors, const JSAMPLE* rows, std::size_t rowBytes,
                   int count) {
    if (setjmp(errors.jump)) return false;
    for (int i = 0; i < count; ++i) {
        JSAMPROW row = const_cast<JSAMPROW>(rows + rowBytes * std::size_t(i));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    if (cinfo.next_scanline == cinfo.image_height) jpeg_finish_compress(&cinfo);
    return true;
}


class JpegRowDecoder final : public RowDecoder {
public:
    JpegRowDecoder(std::FILE* file, const std::string& name, const ReadLimits& limits, LoadedImage& out)
        : name_(name), file_(file) {
        cinfo_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = onJpegError;
        errors_.manager.emit_message = onJpegMessage;
        jpeg_create_decompress(&cinfo_);
        scans_.manager.progress_monitor = onJpegProgress;
        cinfo_.progress = &scans_.manager;
        JpegRead read;
        read.name = &name_;
        read.limits = &limits;
        read.out = &out;
        read.scans = &scans_;
        const bool fromStart = std::ftell(file) == 0;  // the second decompressor reads the file from its start
        const bool ok = readHeaderCore(cinfo_, errors_, file, read);
        if (!read.refusal.empty()) throw HostError(name, read.refusal);
        if (!ok) fail();
        if (read.unsupported) throw HostError(name, "unsupported JPEG colour space (only grey and RGB; CMYK is not)");
        out.image = Image();
        out.image.width = read.width;
        out.image.height = read.height;
        out.image.channels = read.channels;
        out.image.depth = 8;
        rowBytes_ = std::size_t(read.width) * std::size_t(read.channels);
        // One scan of Huffman codes from a regular file, on two cores or more: a picture read whole
        // has its lower rows decoded by a second decompressor while this one reads the upper ones
        // (24 MP q92 into fresh memory: 0.17 s on one thread, 0.11 s on two; the same bits).
        splits_ = fromStart && read.oneHuffmanScan && std::thread::hardware_concurrency() >= 2 &&
                  regularFileSize(::fileno(file)) > 0;
        shape_ = {cinfo_.out_color_space, cinfo_.output_width, cinfo_.output_height, cinfo_.output_components};
    }
    JpegRowDecoder(const JpegRowDecoder&) = delete;
    JpegRowDecoder& operator=(const JpegRowDecoder&) = delete;

    void read(std::uint8_t* rows, int count) override {
        const int first = int(cinfo_.output_scanline), end = first + count;
        // Skipping a row costs about half of decoding it (its codes are still read): the second
        // decompressor skips down to here and decodes the rest in about the time the first takes
        // for [first, split).
        const int split = int(std::int64_t(first + end) * 2 / 3);
        const bool large = end == int(cinfo_.output_height) && count >= kMinSplitRows &&
                           std::size_t(shape_.width) * std::size_t(count) >= kMinSplitPixels;
        if (splits_ && large && split > first && split < end && readSplit(rows, first, split, end)) return;
        if (!readRowsCore(cinfo_, errors_, rows, rowBytes_, count)) fail();
    }

private:
    static constexpr int kMinSplitRows = 128;
    static constexpr std::size_t kMinSplitPixels = std::size_t(1) << 18;

    // False, with nothing read, when the file cannot be mapped or no thread started.
    bool readSplit(std::uint8_t* rows, int first, int split, int end) {
        const MappedFile mapped(::fileno(file_));
        if (!mapped.data()) return false;
        jpeg_decompress_struct lower{};
        JpegErrors lowerErrors;
        lower.err = jpeg_std_error(&lowerErrors.manager);
        lowerErrors.manager.error_exit = onJpegError;
        lowerErrors.manager.emit_message = onJpegMessage;
        jpeg_create_decompress(&lower);
        const ReleaseOnExit release{[](void* c) { jpeg_destroy_decompress(static_cast<jpeg_decompress_struct*>(c)); },
                                    &lower};
        bool lowerOk = false;
        std::uint8_t* lowerRows = rows + rowBytes_ * std::size_t(split - first);
        std::thread thread;
        try {
            thread = std::thread([&] {
                lowerOk = readLowerRowsCore(lower, lowerErrors, mapped.data(), mapped.size(), shape_, split, end,
                                            lowerRows, rowBytes_);
            });
        } catch (const std::system_error&) {
            return false;
        }
        const bool upperOk = readRowsCore(cinfo_, errors_, rows, rowBytes_, split - first) && skipToEndCore(cinfo_, errors_);
        thread.join();
        // Damage is reported from the top, as one decompressor would have found it.
        if (!upperOk) fail();
        if (!lowerOk) throw HostError(name_, std::string("broken JPEG file: ") + lowerErrors.message);
        return true;
    }

    [[noreturn]] void fail() {
        throw HostError(name_, errors_.overLimit ? std::string(errors_.message)
                                                 : std::string("broken JPEG file: ") + errors_.message);
    }

    std::string name_;
    std::FILE* file_ = nullptr;
    bool splits_ = false;
    OutputShape shape_;
    JpegErrors errors_;
    ScanBudget scans_;
    jpeg_decompress_struct cinfo_{};
    std::size_t rowBytes_ = 0;
    ReleaseOnExit release_{[](void* c) { jpeg_destroy_decompress(static_cast<jpeg_decompress_struct*>(c)); }, &cinfo_};
};

class JpegRowEncoder final : public RowEncoder {
public:
    JpegRowEncoder(int fd, const std::string& name, const RowShape& shape, const WriteContext& context)
        : name_(name), shape_(shape), file_(openWriteStream(fd, name)) {
        if (shape.depth != 8 || (shape.channels != 1 && shape.channels != 3))
            throw HostError(name, "JPEG holds 8-bit grey or RGB only");
        const MarkerBlocks blocks = context.metadata ? markerBlocks(*context.metadata) : MarkerBlocks{};
        cinfo_.err = jpeg_std_error(&errors_.manager);
        errors_.manager.error_exit = onJpegError;
        jpeg_create_compress(&cinfo_);
        if (!writeHeaderCore(cinfo_, errors_, file_.get(), shape, context, blocks)) fail();
    }
    JpegRowEncoder(const JpegRowEncoder&) = delete;
    JpegRowEncoder& operator=(const JpegRowEncoder&) = delete;

    void write(const std::uint8_t* rows, int count) override {
        if (!writeRowsCore(cinfo_, errors_, rows, shape_.rowBytes(), count)) fail();
    }
    void finish() override {
        if (cinfo_.next_scanline != cinfo_.image_height) throw HostError(name_, "cannot write JPEG: rows missing");
        closeWriteStream(std::move(file_), name_);
    }

private:
    [[noreturn]] void fail() { throw HostError(name_, std::string("cannot write JPEG: ") + errors_.message); }

    std::string name_;
    RowShape shape_;
    WriteStream file_;
    JpegErrors errors_;
    jpeg_compress_struct cinfo_{};
    ReleaseOnExit release_{[](void* c) { jpeg_destroy_compress(static_cast<jpeg_compress_struct*>(c)); }, &cinfo_};
};

}  // namespace

std::unique_ptr<RowDecoder> jpegRowDecoder(std::FILE* file, const std::string& name, const ReadLimits& limits,
                                           LoadedImage& out) {
    return std::make_unique<JpegRowDecoder>(file, name, limits, out);
}

std::unique_ptr<RowEncoder> jpegRowEncoder(int fd, const std::string& name, const RowShape& shape,
                                           const WriteContext& context) {
    return std::make_unique<JpegRowEncoder>(fd, name, shape, context);
}

void readJpeg(std::FILE* file, const std::string& name, const ReadLimits& limits, LoadedImage& out) {
    const std::unique_ptr<RowDecoder> rows = jpegRowDecoder(file, name, limits, out);
    Image image(out.image.width, out.image.height, out.image.channels, 8);
    rows->read(image.samples8.data(), image.height);
    out.image = std::move(image);
}

void writeJpeg(int fd, const std::string& name, const Image& image, const WriteContext& context) {
    const std::unique_ptr<RowEncoder> rows = jpegRowEncoder(fd, name, RowShape::of(image), context);
    rows->write(image.samples8.data(), image.height);
    rows->finish();
}

}  // namespace noctiva::host::detail
