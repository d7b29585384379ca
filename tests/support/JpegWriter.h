// JPEG files in layouts our own writer never produces (arithmetic coding, scan scripts of our
// choosing, flat pictures of any size coded straight from their coefficients), written with libjpeg,
// and what a JPEG file's headers say, read with libjpeg.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// jpeglib.h wants size_t and FILE declared before it.
#include <jpeglib.h>

#include "noctiva/host/Image.h"

namespace testsupport {

struct JpegLayout {
    int quality = 90;
    bool progressive = false;  // libjpeg's standard progression
    bool arithmetic = false;
    std::array<int, 2> lumaSampling{1, 1};  // {2, 2}: 4:2:0
    std::vector<jpeg_scan_info> scans;      // a scan script of our own, over `progressive`
};

// A scan of every component (DC when `ss` is 0), for JpegLayout::scans.
inline jpeg_scan_info jpegScan(int components, int ss, int se, int ah = 0, int al = 0) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = components;
    for (int c = 0; c < components; ++c) scan.component_index[c] = c;
    scan.Ss = ss;
    scan.Se = se;
    scan.Ah = ah;
    scan.Al = al;
    return scan;
}

// A DC scan of every component, then up to `count - 1` scans of the first component alone, each
// coefficient on its own and refined bit by bit: the longest script libjpeg's writer takes, and
// every scan a pass over all the component's blocks for a few bytes.
inline std::vector<jpeg_scan_info> manyScans(int components, int count) {
    std::vector<jpeg_scan_info> scans{jpegScan(components, 0, 0)};
    for (int k = 1; k < DCTSIZE2; ++k)
        for (int bit = 10; bit >= 0; --bit) {
            if (int(scans.size()) >= count) return scans;
            scans.push_back(jpegScan(1, k, k, bit == 10 ? 0 : bit + 1, bit));
        }
    return scans;
}

namespace detail {

struct JpegTestErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] inline void jumpOnError(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegTestErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Everything but the pixels: size, colour, sampling, tables and the scan script.
inline void setUp(jpeg_compress_struct& cinfo, int width, int height, int components, const JpegLayout& layout) {
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, layout.quality, TRUE);
    if (components == 3) {
        cinfo.comp_info[0].h_samp_factor = layout.lumaSampling[0];
        cinfo.comp_info[0].v_samp_factor = layout.lumaSampling[1];
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    if (layout.progressive) jpeg_simple_progression(&cinfo);
    if (!layout.scans.empty()) {
        cinfo.scan_info = layout.scans.data();
        cinfo.num_scans = int(layout.scans.size());
    }
    cinfo.arith_code = layout.arithmetic ? TRUE : FALSE;
}

// `write(cinfo, arrays)` runs between setting up and finishing, with room for coefficient arrays
// that libjpeg reads until the end; libjpeg's message when it reported an error.
template <class Write>
std::string encode(const std::filesystem::path& path, int width, int height, int components, const JpegLayout& layout,
            Write write) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return "cannot create the file";
    jpeg_compress_struct cinfo{};
    JpegTestErrors errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOnError;
    jpeg_create_compress(&cinfo);
    bool ok = false;
    jvirt_barray_ptr arrays[MAX_COMPONENTS] = {};  // no destructor for libjpeg's longjmp to skip
    if (!setjmp(errors.jump)) {
        jpeg_stdio_dest(&cinfo, file);
        setUp(cinfo, width, height, components, layout);
        write(cinfo, arrays);
        jpeg_finish_compress(&cinfo);
        ok = true;
    }
    jpeg_destroy_compress(&cinfo);
    const bool closed = std::fclose(file) == 0;
    return !ok ? errors.message : closed ? "" : "cannot write the file";
}

}  // namespace detail

// Encodes an 8-bit grey or RGB image.
inline void writeJpeg(const std::filesystem::path& path, const noctiva::host::Image& image, const JpegLayout& layout = {}) {
    ASSERT_EQ(image.depth, 8);
    const std::string failure = detail::encode(path, image.width, image.height, image.channels, layout, [&](jpeg_compress_struct& c, jvirt_barray_ptr*) {
        jpeg_start_compress(&c, TRUE);
        const std::size_t rowBytes = std::size_t(image.width) * std::size_t(image.channels);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(image.samples8.data() + rowBytes * c.next_scanline);
            jpeg_write_scanlines(&c, &row, 1);
        }
    });
    ASSERT_EQ(failure, "") << path;
}

// A flat mid-grey picture of any size, coded from all-zero coefficients: no pixel is ever touched,
// so a huge picture with many scans costs only its coding.
inline void writeFlatJpeg(const std::filesystem::path& path, int width, int height, int components,
                          const JpegLayout& layout) {
    const std::string failure = detail::encode(path, width, height, components, layout, [&](jpeg_compress_struct& c, jvirt_barray_ptr* arrays) {
        int maxH = 1, maxV = 1;
        for (int i = 0; i < components; ++i) {
            maxH = std::max(maxH, c.comp_info[i].h_samp_factor);
            maxV = std::max(maxV, c.comp_info[i].v_samp_factor);
        }
        for (int i = 0; i < components; ++i) {
            const jpeg_component_info& comp = c.comp_info[i];
            const long blocksWide = (long(width) * comp.h_samp_factor + maxH * 8 - 1) / (maxH * 8);
            const long blocksHigh = (long(height) * comp.v_samp_factor + maxV * 8 - 1) / (maxV * 8);
            // Rounded up to whole MCUs, as libjpeg reads them.
            const auto round = [](long n, int m) { return JDIMENSION((n + m - 1) / m * m); };
            arrays[i] = (*c.mem->request_virt_barray)(reinterpret_cast<j_common_ptr>(&c), JPOOL_IMAGE, TRUE,
                                                      round(blocksWide, comp.h_samp_factor),
                                                      round(blocksHigh, comp.v_samp_factor), JDIMENSION(comp.v_samp_factor));
        }
        jpeg_write_coefficients(&c, arrays);
    });
    ASSERT_EQ(failure, "") << path;
}

// A flat 4800 x 4800 grey picture of `scans` arithmetic-coded scans (see manyScans), each over all
// its 360000 blocks for a few bytes: a file of about 1 KB. Over the small-image allowance of
// 4194304 block visits, it is refused once its scans pass 16 times the blocks, at the 17th.
inline void writeScanBomb(const std::filesystem::path& path, int scans) {
    JpegLayout bomb;
    bomb.arithmetic = true;
    bomb.scans = manyScans(1, scans);
    writeFlatJpeg(path, 4800, 4800, 1, bomb);
}
constexpr const char* kScanBombRefusal = "JPEG of 4800 x 4800 pixels refused at scan 17: its scans would decode "
                                         "every 8 x 8 block more than 16 times, the limit (broken or hostile file)";

// What a JPEG file's headers say.
struct JpegFacts {
    bool read = false;
    bool multipleScans = false, progressive = false, arithmetic = false;
    int components = 0;
    std::array<std::array<int, 2>, 3> sampling{};  // h, v of each component
    std::array<unsigned, 64> lumaTable{};          // the first component's quantisation table, natural order
};

inline JpegFacts inspectJpeg(const std::filesystem::path& path) {
    JpegFacts facts;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return facts;
    jpeg_decompress_struct cinfo{};
    detail::JpegTestErrors errors;
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = detail::jumpOnError;
    jpeg_create_decompress(&cinfo);
    if (!setjmp(errors.jump)) {
        jpeg_stdio_src(&cinfo, file);
        jpeg_read_header(&cinfo, TRUE);
        facts.multipleScans = jpeg_has_multiple_scans(&cinfo);
        facts.progressive = cinfo.progressive_mode;
        facts.arithmetic = cinfo.arith_code;
        facts.components = cinfo.num_components;
        for (int c = 0; c < std::min(cinfo.num_components, 3); ++c)
            facts.sampling[std::size_t(c)] = {cinfo.comp_info[c].h_samp_factor, cinfo.comp_info[c].v_samp_factor};
        if (const JQUANT_TBL* table = cinfo.quant_tbl_ptrs[cinfo.comp_info[0].quant_tbl_no])
            for (int i = 0; i < 64; ++i) facts.lumaTable[std::size_t(i)] = table->quantval[i];
        facts.read = true;
    }
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return facts;
}

}  // namespace testsupport
