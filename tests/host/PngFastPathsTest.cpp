// The PNG codec against the slow ways its shortcuts replace: bands compressed apart must join into
// one valid zlib stream whatever the band size, thread count and row layout; the walk that finds a
// deflate stream's last block against zlib's block-by-block inflate; the vectorised row filter choice
// against the filters' definition; and the metadata after the pixels read from its chunks alone
// against a reader that reads the whole file; the streamed reader's own inflate and unfilter against
// libpng's.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ImageFileInternal.h"
#include "PngEncoder.h"
#include "noctiva/host/Error.h"

using namespace noctiva::host;
using namespace noctiva::host::detail;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes deflateRaw(const Bytes& data, int level) {
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(level),
                                                                               libdeflate_free_compressor);
    Bytes out(libdeflate_deflate_compress_bound(c.get(), data.size()));
    out.resize(libdeflate_deflate_compress(c.get(), data.data(), data.size(), out.data(), out.size()));
    return out;
}

// --- Bands joined into one stream ----------------------------------------------------------

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The IDAT chunks' data joined, each chunk's CRC checked.
Bytes joinIdat(const Bytes& chunks) {
    Bytes stream;
    for (std::size_t at = 0; at < chunks.size();) {
        EXPECT_LE(at + 12, chunks.size());
        const std::uint32_t length = be32(&chunks[at]);
        EXPECT_EQ(std::memcmp(&chunks[at + 4], "IDAT", 4), 0);
        const std::uint32_t crc = std::uint32_t(crc32(0, &chunks[at + 4], length + 4));
        EXPECT_EQ(be32(&chunks[at + 8 + length]), crc) << "chunk at " << at;
        stream.insert(stream.end(), chunks.begin() + std::ptrdiff_t(at + 8), chunks.begin() + std::ptrdiff_t(at + 8 + length));
        at += 12 + length;
    }
    return stream;
}

// Inflates as any PNG reader does: one zlib stream, its check value verified, nothing after it.
Bytes inflateAll(const Bytes& stream, std::size_t expected) {
    Bytes out(expected + 1);
    uLongf size = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &size, stream.data(), uLong(stream.size())), Z_OK);
    out.resize(size);
    return out;
}

// What filter `type` predicts from the bytes left, above and above-left, as the format defines it.
int predicted(int type, int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    return type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paeth : 0;
}

// The decoder's side of the filters, written from the format's definition.
Bytes unfilter(const Bytes& filtered, std::size_t rowBytes, int bpp) {
    const std::size_t rows = filtered.size() / (rowBytes + 1);
    Bytes out(rows * rowBytes);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t type = filtered[y * (rowBytes + 1)];
        EXPECT_LE(type, 4);
        const std::uint8_t* in = &filtered[y * (rowBytes + 1) + 1];
        std::uint8_t* row = &out[y * rowBytes];
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0, b = y > 0 ? row[i - rowBytes] : 0,
                      c = y > 0 && i >= std::size_t(bpp) ? row[i - rowBytes - bpp] : 0;
            row[i] = std::uint8_t(in[i] + predicted(type, a, b, c));
        }
    }
    return out;
}

// Rows that make every filter win somewhere: noise, flat runs, ramps, repeats of the row above.
Bytes mixedRows(std::size_t rowBytes, std::size_t rows, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(rowBytes * rows);
    for (std::size_t y = 0; y < rows; ++y) {
        std::uint8_t* row = &data[y * rowBytes];
        switch ((y + seed) % 5) {
            case 0:
                for (std::size_t i = 0; i < rowBytes; ++i) row[i] = std::uint8_t(random());
                break;
            case 1: std::memset(row, int(y * 37 % 256), rowBytes); break;
            case 2:
                for (std::size_t i = 0; i < rowBytes; ++i) row[i] = std::uint8_t(i * 3 + y);
                break;
            case 3:
                if (y > 0) std::memcpy(row, row - rowBytes, rowBytes);
                break;
            default:
                for (std::size_t i = 0; i < rowBytes; ++i) row[i] = std::uint8_t(128 + int(random() % 9) - 4 + int(i / 7));
        }
    }
    return data;
}

Bytes encode(const Bytes& rows, std::size_t rowBytes, int bpp, int level, unsigned threads, std::size_t bandBytes,
             std::size_t portion) {
    Bytes chunks;
    PngDataWriter writer(rowBytes, bpp, level, threads,
                         [&](const std::uint8_t* p, std::size_t n) { chunks.insert(chunks.end(), p, p + n); },
                         bandBytes);
    const std::size_t count = rows.size() / rowBytes;
    for (std::size_t y = 0; y < count; y += portion)
        writer.addRows(&rows[y * rowBytes], std::min(portion, count - y));
    writer.finish();
    return chunks;
}

struct BandCase {
    std::size_t rowBytes;
    int bpp;
    std::size_t rows, bandBytes, portion;
    int level;
};

class PngBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(PngBands, JoinIntoOneStreamThatInflatesToTheRows) {
    const BandCase c = GetParam();
    const Bytes rows = mixedRows(c.rowBytes, c.rows, unsigned(c.rowBytes + c.rows));
    const Bytes chunks = encode(rows, c.rowBytes, c.bpp, c.level, 2, c.bandBytes, c.portion);
    const Bytes filtered = inflateAll(joinIdat(chunks), c.rows * (c.rowBytes + 1));
    ASSERT_EQ(filtered.size(), c.rows * (c.rowBytes + 1));
    EXPECT_EQ(unfilter(filtered, c.rowBytes, c.bpp), rows);
}

// Band sizes from one row to all rows (band edges on every row, and a last band that is empty
// because the rows end on a band edge), rows handed over one at a time or across band edges,
// one-pixel rows, 16-bit pixels of 6 and 8 bytes, every level class.
INSTANTIATE_TEST_SUITE_P(Host, PngBands,
                         ::testing::Values(BandCase{3, 3, 1, 1, 1, 4}, BandCase{3, 3, 40, 3, 1, 1},
                                           BandCase{30, 3, 40, 90, 7, 4}, BandCase{30, 3, 40, 120, 40, 6},
                                           BandCase{3000, 3, 33, 3000 * 4, 5, 4}, BandCase{4004, 4, 20, 1 << 20, 3, 9},
                                           BandCase{6000, 6, 17, 6000 * 3, 17, 1}, BandCase{808, 8, 64, 808 * 16, 9, 12},
                                           BandCase{1, 1, 300, 7, 13, 4}, BandCase{2, 2, 100, 2, 100, 6}));

TEST(PngBands, OutputIsTheSameForEveryThreadCount) {
    const Bytes rows = mixedRows(1200, 90, 5);
    const Bytes one = encode(rows, 1200, 3, 4, 1, 1200 * 8, 90);
    for (unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(encode(rows, 1200, 3, 4, threads, 1200 * 8, 11), one) << threads;
}

TEST(PngBands, DroppedUnfinishedWriterWritesNothingMore) {
    const Bytes rows = mixedRows(300, 50, 9);
    std::size_t written = 0;
    {
        PngDataWriter writer(300, 3, 4, 2, [&](const std::uint8_t*, std::size_t n) { written += n; }, 300 * 4);
        writer.addRows(rows.data(), 30);
    }
    EXPECT_LT(written, encode(rows, 300, 3, 4, 2, 300 * 4, 50).size()) << "no end was written";
    // A writer whose sink fails passes the failure on and can still be dropped.
    PngDataWriter failing(300, 3, 4, 2, [](const std::uint8_t*, std::size_t) { throw std::runtime_error("disk full"); },
                          300);
    EXPECT_THROW(
        {
            failing.addRows(rows.data(), 50);
            failing.finish();
        },
        std::runtime_error);
}

// --- The deflate walk -------------------------------------------------------------------------

// zlib's answer: inflate a block at a time, note where the last block starts and the stream ends.
DeflateEnd zlibEnd(const Bytes& stream, std::size_t inflatedSize) {
    Bytes out(inflatedSize + 1);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    DeflateEnd end;
    std::uint64_t endBit = 0;
    for (;;) {
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END) break;
        EXPECT_EQ(status, Z_OK);
        if (status != Z_OK) break;
        const std::uint64_t at = std::uint64_t(z.total_in) * 8 - (z.data_type & 7);
        if (z.data_type & 128) (z.data_type & 64 ? endBit : end.lastBlockBit) = at;
    }
    inflateEnd(&z);
    end.paddingBits = int(stream.size() * 8 - endBit);
    return end;
}

void expectWalkEndsWhereZlibDoes(const Bytes& stream, std::size_t inflatedSize) {
    const DeflateEnd expected = zlibEnd(stream, inflatedSize), walked = findDeflateEnd(stream.data(), stream.size());
    EXPECT_EQ(std::pair(walked.lastBlockBit, walked.paddingBits), std::pair(expected.lastBlockBit, expected.paddingBits));
}

// Filtered photo-like rows: smooth ramps with noise, the kind of data the walk meets in a band.
Bytes filteredPhoto(std::size_t rowBytes, std::size_t rows, unsigned seed) {
    std::mt19937 random(seed);
    Bytes raw(rowBytes * rows), out(rows * (rowBytes + 1));
    for (std::size_t y = 0; y < rows; ++y)
        for (std::size_t i = 0; i < rowBytes; ++i)
            raw[y * rowBytes + i] = std::uint8_t(100 + (i * 7 + y * 3) / 50 + random() % 9);
    for (std::size_t y = 0; y < rows; ++y)
        filterPngRow(&raw[y * rowBytes], y ? &raw[(y - 1) * rowBytes] : nullptr, rowBytes, 3, &out[y * (rowBytes + 1)]);
    return out;
}

TEST(DeflateWalk, FindsTheLastBlockWhereZlibDoes) {
    std::mt19937 random(11);
    Bytes noise(200000);
    for (auto& b : noise) b = std::uint8_t(random());
    const struct {
        const char* what;
        Bytes data;
    } inputs[] = {
        {"empty", {}},
        {"a few bytes (a fixed-code block)", {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"noise (stored blocks)", noise},
        {"one long run", Bytes(700000, 42)},
        {"filtered photo rows (several dynamic blocks)", filteredPhoto(6000, 60, 3)},
        {"narrow filtered rows", filteredPhoto(30, 5000, 4)},
    };
    for (const auto& input : inputs)
        for (int level : {1, 2, 3, 4, 6, 9, 12}) {
            SCOPED_TRACE(std::string(input.what) + ", level " + std::to_string(level));
            expectWalkEndsWhereZlibDoes(deflateRaw(input.data, level), input.data.size());
        }
}

// Deflate blocks written bit by bit: dynamic blocks that send all 19 code length codes (57 bits,
// more than one refill of the walk's bit buffer holds; libdeflate emits them only when a 15-bit
// code occurs) and code 1 + b % 7 zero bytes (block b).
Bytes fullHeaderBlocks(int blocks) {
    Bytes out;
    int used = 0;
    const auto put = [&](std::uint32_t value, int bits) {  // least significant bit first
        for (int i = 0; i < bits; ++i, ++used) {
            if (used % 8 == 0) out.push_back(0);
            out.back() |= std::uint8_t(((value >> i) & 1) << (used % 8));
        }
    };
    const auto code = [&](std::uint32_t value, int bits) {  // Huffman codes: most significant first
        for (int i = bits - 1; i >= 0; --i) put((value >> i) & 1, 1);
    };
    for (int b = 0; b < blocks; ++b) {
        put(b == blocks - 1, 1);
        put(2, 2);
        put(0, 5), put(0, 5), put(15, 4);  // 257 literal codes, 1 distance code, 19 length codes
        // Code length codes in their sending order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1 15:
        // 0, 1, 15 and 18 two bits each (codes 00, 01, 10, 11).
        for (int length : {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2}) put(std::uint32_t(length), 3);
        code(1, 2);                          // byte 0: length 1
        code(3, 2), put(138 - 11, 7);        // 138 zeros
        code(3, 2), put(117 - 11, 7);        // 117 zeros: bytes 1 to 255
        code(1, 2);                          // end of block: length 1
        code(1, 2);                          // the one distance code: length 1
        for (int i = 0; i <= b % 7; ++i) code(0, 1);  // zero bytes: blocks start at every bit offset
        code(1, 1);                                     // end of block
    }
    return out;
}

TEST(DeflateWalk, ReadsHeadersWithAllCodeLengthCodes) {
    for (int blocks : {1, 2, 40}) expectWalkEndsWhereZlibDoes(fullHeaderBlocks(blocks), std::size_t(blocks) * 8);
}

TEST(DeflateWalk, BrokenStreamsThrowInsteadOfReadingPastTheEnd) {
    const Bytes stream = deflateRaw(filteredPhoto(900, 200, 5), 4);
    Bytes reservedType = stream;
    reservedType[0] |= 6;  // block type 3
    const Bytes cases[] = {Bytes(stream.begin(), stream.begin() + std::ptrdiff_t(stream.size() / 2)),
                           Bytes(stream.begin(), stream.end() - 1), reservedType, Bytes{}, Bytes{0x00, 0x05, 0x00}};
    for (const Bytes& broken : cases)
        EXPECT_THROW(findDeflateEnd(broken.data(), broken.size()), std::runtime_error) << broken.size() << " bytes";
}

// The filters and their choice written from the format's definition, one byte at a time.
Bytes referenceFilter(const Bytes& row, const Bytes& above, int bpp) {
    Bytes best;
    std::uint64_t bestSum = ~std::uint64_t(0);
    for (int type = 0; type <= 4; ++type) {
        Bytes out{std::uint8_t(type)};
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const int a = i >= std::size_t(bpp) ? row[i - bpp] : 0, b = above.empty() ? 0 : above[i],
                      c = i >= std::size_t(bpp) && !above.empty() ? above[i - bpp] : 0;
            const auto v = std::uint8_t(row[i] - predicted(type, a, b, c));
            out.push_back(v);
            sum += v < 128 ? v : 256 - v;
        }
        if (sum < bestSum) best = out, bestSum = sum;
    }
    return best;
}

TEST(PngRowFilterChoice, MatchesTheDefinitionAcrossVectorWidthsAndPixelSizes) {
    std::mt19937 random(17);
    // Bytes around the signed wrap (0x7F/0x80) and the ends, where a vector's unsigned compare or
    // rounding average would differ from the definition.
    const std::uint8_t edges[] = {0, 1, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
    for (int bpp : {1, 2, 3, 4, 6, 8})
        for (std::size_t length : {1u, 7u, 15u, 16u, 17u, 31u, 33u, 64u, 95u, 301u}) {
            if (length < std::size_t(bpp) && length != 1) continue;
            for (int trial = 0; trial < 12; ++trial) {
                Bytes row(length), above(length);
                for (std::size_t i = 0; i < length; ++i) {
                    const bool edge = trial % 3 == 0;
                    row[i] = edge ? edges[random() % 7] : std::uint8_t(random());
                    above[i] = edge ? edges[random() % 7] : std::uint8_t(trial % 3 == 1 ? row[i] + random() % 5 : random());
                }
                const bool first = trial == 5;
                Bytes out(length + 1);
                filterPngRow(row.data(), first ? nullptr : above.data(), length, bpp, out.data());
                EXPECT_EQ(out, referenceFilter(row, first ? Bytes{} : above, bpp))
                    << "bpp " << bpp << ", " << length << " bytes, trial " << trial;
            }
        }
}

// --- Metadata that follows the pixels ----------------------------------------------------------

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

ReadLimits limitsOf(std::FILE* file, bool wholeImage = false) {
    std::fseek(file, 0, SEEK_END);
    ReadLimits limits;
    limits.fileSize = std::uint64_t(std::ftell(file));
    limits.wholeImage = wholeImage;
    std::rewind(file);
    return limits;
}

// libpng's reading of the whole file, which is rewound after it.
LoadedImage readWhole(std::FILE* file) {
    LoadedImage whole;
    readPng(file, "whole.png", limitsOf(file, true), whole);
    std::rewind(file);
    return whole;
}

// The streamed reader of `file`; what it reads before the rows goes to `out`.
std::unique_ptr<RowDecoder> streamedRows(std::FILE* file, const std::string& name, LoadedImage& out) {
    return pngRowDecoder(file, name, limitsOf(file), out);
}

png_text text(const char* key, const char* value, int compression) {
    png_text t{};
    t.compression = compression;
    t.key = const_cast<char*>(key);
    t.text = const_cast<char*>(value);
    return t;
}

// A 40 x 30 RGB PNG (an anonymous file) with texts and EXIF before and after its pixels.
File pngWithMetadataAfter(bool exifBefore, bool xmpBefore) {
    File file(std::tmpfile(), &std::fclose);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png), end = png_create_info_struct(png);
    png_init_io(png, file.get());
    png_set_IHDR(png, info, 40, 30, 8, PNG_COLOR_TYPE_RGB, 0, 0, 0);
    std::vector<png_text> before = {text("Title", "before", PNG_TEXT_COMPRESSION_NONE)};
    if (xmpBefore) before.push_back(text("XML:com.adobe.xmp", "<x>first</x>", PNG_ITXT_COMPRESSION_NONE));
    png_set_text(png, info, before.data(), int(before.size()));
    png_byte exif1[] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    png_byte exif2[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    if (exifBefore) png_set_eXIf_1(png, info, sizeof exif1, exif1);
    png_write_info(png, info);
    std::vector<png_byte> row(120);
    for (int y = 0; y < 30; ++y) {
        for (int i = 0; i < 120; ++i) row[std::size_t(i)] = png_byte(i * 2 + y);
        png_write_row(png, row.data());
    }
    std::string longText(3000, 'z');
    const std::vector<png_text> after = {text("Comment", "after", PNG_TEXT_COMPRESSION_NONE),
                                         text("Long", longText.c_str(), PNG_TEXT_COMPRESSION_zTXt),
                                         text("Note", "\xc3\xa9t\xc3\xa9", PNG_ITXT_COMPRESSION_zTXt),
                                         text("XML:com.adobe.xmp", "<x>second</x>", PNG_ITXT_COMPRESSION_NONE)};
    png_set_text(png, end, after.data(), int(after.size()));
    png_set_eXIf_1(png, end, sizeof exif2, exif2);
    png_write_end(png, end);
    png_destroy_info_struct(png, &end);
    png_destroy_write_struct(&png, &info);
    std::fflush(file.get());
    return file;
}

TEST(PngMetadataAfterPixels, StreamedReaderGetsWhatTheWholeFileReaderGets) {
    for (bool exifBefore : {false, true})
        for (bool xmpBefore : {false, true}) {
            File file = pngWithMetadataAfter(exifBefore, xmpBefore);
            ASSERT_TRUE(file);
            const LoadedImage whole = readWhole(file.get());
            LoadedImage streamed;
            const auto rows = streamedRows(file.get(), "streamed.png", streamed);
            // Known before the first row, as the writer needs it for its header.
            EXPECT_EQ(streamed.metadata, whole.metadata) << exifBefore << xmpBefore;
            EXPECT_EQ(streamed.metadata.texts.size(), 4u);
            EXPECT_EQ(streamed.metadata.xmp, "<x>second</x>");
            ASSERT_EQ(streamed.metadata.exif.size(), 10u);
            // libpng writes one EXIF block: before the pixels when it is there, else after them.
            EXPECT_EQ(streamed.metadata.exif[0], exifBefore ? 'M' : 'I');
            Bytes pixels(std::size_t(40) * 30 * 3);
            rows->read(pixels.data(), 30);
            EXPECT_EQ(pixels, whole.image.samples8);
            EXPECT_EQ(streamed.metadata, whole.metadata) << "changed by reading the rows";
        }
}


// --- Pixel rows inflated on a thread of their own ----------------------------------------------

File tmpFileWith(const Bytes& bytes) {
    File file(std::tmpfile(), &std::fclose);
    std::fwrite(bytes.data(), 1, bytes.size(), file.get());
    std::fflush(file.get());
    std::rewind(file.get());
    return file;
}

// A PNG from libpng: `filter` one of libpng's PNG_FILTER_* masks, IDAT chunks of at most `chunk`
// bytes of the zlib stream.
File libpngFile(int width, int height, int colourType, int depth, int filter, std::size_t chunk, unsigned seed) {
    File file(std::tmpfile(), &std::fclose);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file.get());
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, colourType, 0, 0, 0);
    png_set_filter(png, 0, filter);
    png_set_compression_buffer_size(png, chunk);
    png_write_info(png, info);
    const std::size_t rowBytes = std::size_t(width) * png_get_channels(png, info) * std::size_t(depth / 8);
    const Bytes rows = mixedRows(rowBytes, std::size_t(height), seed);
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(&rows[std::size_t(y) * rowBytes]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fflush(file.get());
    return file;
}

TEST(PngPixelRows, EqualLibpngForEveryFilterLayoutAndChunking) {
    struct Layout {
        int colourType, depth;
    };
    const Layout layouts[] = {{PNG_COLOR_TYPE_GRAY, 8},      {PNG_COLOR_TYPE_GRAY, 16}, {PNG_COLOR_TYPE_GRAY_ALPHA, 8},
                              {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_RGB, 8},  {PNG_COLOR_TYPE_RGB, 16},
                              {PNG_COLOR_TYPE_RGB_ALPHA, 8},   {PNG_COLOR_TYPE_RGB_ALPHA, 16}};
    const int filters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                           PNG_ALL_FILTERS};
    struct Size {
        int width, height;
        std::size_t chunk;
    };
    // One pixel; a first row only; rows across the reader's bands; one-byte IDAT chunks.
    const Size sizes[] = {{1, 1, 8192}, {7, 1, 8192}, {33, 41, 64}, {300, 260, 8192}, {5, 9, 1}};
    unsigned seed = 1;
    for (const Layout& l : layouts)
        for (int filter : filters)
            for (const Size& z : sizes) {
                SCOPED_TRACE(testing::Message() << "type " << l.colourType << " depth " << l.depth << " filter "
                                                << filter << " " << z.width << " x " << z.height << " chunk " << z.chunk);
                File file = libpngFile(z.width, z.height, l.colourType, l.depth, filter, z.chunk, seed++);
                const LoadedImage whole = readWhole(file.get());
                LoadedImage streamed;
                const auto rows = streamedRows(file.get(), "streamed.png", streamed);
                const std::size_t rowBytes = std::size_t(z.width) * std::size_t(whole.image.channels) * std::size_t(l.depth / 8);
                Bytes got(rowBytes * std::size_t(z.height));
                // In uneven portions, as the stream asks for them.
                for (int y = 0; y < z.height;) {
                    const int n = std::min(z.height - y, 1 + y % 3);
                    rows->read(got.data() + std::size_t(y) * rowBytes, n);
                    y += n;
                }
                const Bytes expected = l.depth == 8 ? whole.image.samples8
                                                    : Bytes(reinterpret_cast<const std::uint8_t*>(whole.image.samples16.data()),
                                                            reinterpret_cast<const std::uint8_t*>(whole.image.samples16.data()) + got.size());
                ASSERT_EQ(got, expected);
            }
}

// A PNG of 8-bit grey rows `raw` (each with its filter byte), its zlib stream cut to `keep` bytes
// (all: 0) and split into IDAT chunks of `chunk` bytes (0: the stream's check value in a chunk of
// its own); `corrupt` flips a bit of the first chunk's
// CRC, as a byte changed in transit does; `badCheck` the stream's own check value (chunks intact).
Bytes handMadePng(int width, const Bytes& raw, std::size_t keep, std::size_t chunk, bool corrupt,
                  bool badCheck = false) {
    const int height = int(raw.size() / (std::size_t(width) + 1));
    Bytes z(compressBound(uLong(raw.size())));
    uLongf size = uLongf(z.size());
    compress(z.data(), &size, raw.data(), uLong(raw.size()));
    z.resize(keep ? keep : size);
    if (badCheck) z.back() ^= 1;
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const auto put = [&](const char* type, const std::uint8_t* data, std::size_t n) {
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(n >> shift));
        const std::size_t body = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data, data + n);
        const std::uint32_t crc = std::uint32_t(crc32(0, &png[body], uInt(n + 4)));
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(std::uint8_t(crc >> shift));
    };
    const std::uint8_t header[13] = {0, 0, 0, std::uint8_t(width), 0, 0, 0, std::uint8_t(height), 8, 0, 0, 0, 0};
    put("IHDR", header, sizeof header);
    const std::size_t firstData = png.size() + 8;
    if (chunk == 0) chunk = z.size() - 4;  // the check value alone in the last chunk
    for (std::size_t at = 0; at < z.size(); at += chunk) put("IDAT", &z[at], std::min(chunk, z.size() - at));
    if (corrupt) png[firstData + std::min(chunk, z.size())] ^= 0x40;
    put("IEND", nullptr, 0);
    return png;
}

TEST(PngPixelRows, BrokenPixelDataIsAnErrorThatNamesTheFile) {
    const int width = 16;
    Bytes raw;
    for (int y = 0; y < 12; ++y) {
        raw.push_back(std::uint8_t(y % 5));
        for (int x = 0; x < width; ++x) raw.push_back(std::uint8_t(x * 7 + y));
    }
    Bytes badFilter = raw;
    badFilter[5 * (width + 1)] = 7;
    struct Case {
        const char* what;
        Bytes png;
        const char* reason;  // none: the file reads as written
    } cases[] = {
        {"the stream cut short", handMadePng(width, raw, 40, 8192, false), "not enough image data"},
        {"a byte changed in transit", handMadePng(width, raw, 0, 16, true), "IDAT: CRC error"},
        {"an unknown filter type", handMadePng(width, badFilter, 0, 8192, false), "unknown filter type 7"},
        // Found only after the last row's bytes: the last row waits for it.
        {"a wrong check value", handMadePng(width, raw, 0, 0, false, true), "damaged pixel data"},
        {"intact", handMadePng(width, raw, 0, 7, false), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File file = tmpFileWith(c.png);
        LoadedImage streamed;
        const auto rows = streamedRows(file.get(), "broken.png", streamed);
        Bytes got(std::size_t(width) * 12);
        try {
            rows->read(got.data(), 12);
            EXPECT_EQ(c.reason, nullptr) << "no error";
        } catch (const HostError& e) {
            ASSERT_NE(c.reason, nullptr) << e.what();
            EXPECT_EQ(e.subject(), "broken.png");
            EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
            EXPECT_EQ(e.reason().rfind("broken PNG file: ", 0), 0u) << e.reason();
        }
        if (!c.reason) {
            EXPECT_EQ(got, unfilter(raw, width, 1));
        }
    }
}

// A reader dropped after its first rows stops its thread, though the thread waits with bands ahead.
TEST(PngPixelRows, DroppedEarlyStopsItsThread) {
    File file = libpngFile(2000, 400, PNG_COLOR_TYPE_RGB, 8, PNG_ALL_FILTERS, 8192, 3);
    LoadedImage streamed;
    auto rows = streamedRows(file.get(), "big.png", streamed);
    Bytes row(2000 * 3);
    rows->read(row.data(), 1);
    rows.reset();  // returns only once the thread is joined
    std::rewind(file.get());
    const LoadedImage whole = readWhole(file.get());
    EXPECT_TRUE(std::equal(row.begin(), row.end(), whole.image.samples8.begin()));
}

}  // namespace
