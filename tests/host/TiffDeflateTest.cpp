// TIFF strips compressed on worker threads: each strip inflates (zlib) and un-predicts to exactly
// its rows, strips reach the sink in order however the workers finish, and a failing sink stops
// the whole without hanging or leaking the strips in flight.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

#include "TiffStrips.h"

using noctiva::host::detail::StripDeflater;

namespace {

struct DeflateCase {
    std::size_t width;
    int pixelSamples, sampleBytes, level;
    unsigned threads;
    int strips;
};

// Undoes the horizontal differences, as a reader does.
template <typename T>
void accumulate(T* row, std::size_t samples, int pixelSamples) {
    for (std::size_t i = std::size_t(pixelSamples); i < samples; ++i) row[i] = T(row[i] + row[i - pixelSamples]);
}

class Deflater : public ::testing::TestWithParam<DeflateCase> {};

TEST_P(Deflater, StripsComeBackInOrderAndExact) {
    const DeflateCase c = GetParam();
    const std::size_t rowBytes = c.width * std::size_t(c.pixelSamples * c.sampleBytes);
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> strips;
    for (int s = 0; s < c.strips; ++s) {
        // Strips of differing heights, the last short; smooth and noisy rows both.
        std::vector<std::uint8_t> rows(rowBytes * std::size_t(1 + (s * 5) % 7));
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(s % 2 ? random() : i / 7 + s);
        strips.push_back(std::move(rows));
    }
    std::vector<std::uint32_t> order;
    StripDeflater deflater(rowBytes, c.pixelSamples, c.sampleBytes, c.level, c.threads,
                           [&](std::uint32_t strip, const std::vector<std::uint8_t>& packed) {
                               order.push_back(strip);
                               ASSERT_LT(strip, strips.size());
                               const auto& want = strips[strip];
                               std::vector<std::uint8_t> rows(want.size());
                               uLongf size = uLongf(rows.size());
                               ASSERT_EQ(uncompress(rows.data(), &size, packed.data(), uLong(packed.size())), Z_OK);
                               ASSERT_EQ(size, rows.size());
                               for (std::size_t at = 0; at < rows.size(); at += rowBytes) {
                                   if (c.sampleBytes == 2)
                                       accumulate(reinterpret_cast<std::uint16_t*>(&rows[at]), rowBytes / 2, c.pixelSamples);
                                   else
                                       accumulate(&rows[at], rowBytes, c.pixelSamples);
                               }
                               EXPECT_TRUE(rows == want) << "strip " << strip;
                           });
    for (const auto& s : strips) {
        std::vector<std::uint8_t> buffer = deflater.spare();
        buffer.assign(s.begin(), s.end());  // the deflater predicts in the buffer it is given
        deflater.add(std::move(buffer));
    }
    deflater.finish();
    ASSERT_EQ(order.size(), strips.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

// One row of one pixel (nothing to predict), 8 and 16 bits, grey to four samples, fewer and more
// workers than strips in flight.
INSTANTIATE_TEST_SUITE_P(Host, Deflater,
                         ::testing::Values(DeflateCase{1, 1, 1, 6, 1, 3}, DeflateCase{37, 3, 1, 1, 2, 40},
                                           DeflateCase{64, 4, 2, 9, 3, 25}, DeflateCase{101, 2, 2, 6, 8, 5}));

TEST(Deflater, FailingSinkStopsCleanly) {
    int handed = 0;
    {
        StripDeflater deflater(16, 1, 1, 6, 2, [&](std::uint32_t strip, const std::vector<std::uint8_t>&) {
            ++handed;
            if (strip == 2) throw std::runtime_error("disk full");
        });
        EXPECT_THROW(
            {
                for (int s = 0; s < 50; ++s) deflater.add(std::vector<std::uint8_t>(16 * 4, std::uint8_t(s)));
                deflater.finish();
            },
            std::runtime_error);
    }  // the workers and the strips still in flight go here
    EXPECT_EQ(handed, 3);
}

}  // namespace
