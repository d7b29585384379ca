// The PNG pixel data writer: bands compressed apart must join into one valid zlib stream whatever
// the band size, thread count and row layout, and the row filters must invert.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "PngEncoder.h"

using noctiva::host::detail::filterPngRow;
using noctiva::host::detail::PngDataWriter;

namespace {

using Bytes = std::vector<std::uint8_t>;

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

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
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
            const int predicted = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paeth(a, b, c) : 0;
            row[i] = std::uint8_t(in[i] + predicted);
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

struct FilterCase {
    const char* what;
    Bytes previous, row;
    int bpp;
    std::uint8_t expected;
};

TEST(PngRowFilter, ChoosesTheLeastSumOfAbsoluteValues) {
    const FilterCase cases[] = {
        {"first row of noise-free ramp: sub", {}, {10, 20, 30, 40, 50, 60}, 1, 1},
        {"same as the row above: up", {9, 200, 3, 77, 140, 6}, {9, 200, 3, 77, 140, 6}, 1, 2},
        {"small values stay unfiltered", {100, 0, 250, 3, 90, 7}, {1, 0, 2, 1, 0, 1}, 1, 0},
        {"halfway between left and above: average", {100, 100, 100, 100}, {50, 75, 87, 93}, 1, 3},
        // Sub leaves 20 and five 255s: as signed bytes 25, the least; counted as unsigned bytes
        // average would have won.
        {"a falling ramp: differences of -1 are small", {}, {20, 19, 18, 17, 16, 15}, 1, 1},
        {"three-byte pixels: the left neighbour is a pixel away", {}, {7, 90, 200, 8, 91, 201, 9, 92, 202}, 3, 1},
    };
    for (const FilterCase& c : cases) {
        Bytes out(c.row.size() + 1);
        filterPngRow(c.row.data(), c.previous.empty() ? nullptr : c.previous.data(), c.row.size(), c.bpp, out.data());
        EXPECT_EQ(out[0], c.expected) << c.what;
    }
}

}  // namespace
