#include "noctiva/host/NoiseMeasure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace noctiva::host {

namespace {

constexpr int kBlock = 16, kCell = 8;
constexpr int kChannels = 3;  // Y, Cb, Cr
// The Laplacian-product kernel [1 -2 1] x [1 -2 1] has a squared norm of 36: white noise of
// variance s^2 gives residuals of variance 36 s^2.
constexpr double kResidualGain = 36.0;
// A block within this factor of its band's 10th percentile of texture counts as flat: the
// scatter of pure noise's gradient energy over 224 differences is far inside it.
constexpr double kFlatFactor = 1.5;
constexpr double kTexturePercentile = 0.10;
// Fewer flat blocks than this leave a band without a sigma.
constexpr std::size_t kMinFlatBlocks = 8;
// A block with more than this share of samples at 0 or full scale in a channel is clipped there:
// its noise is cut off, not measured.
constexpr int kMaxClippedSamples = kBlock * kBlock / 8;

// What one block tells: per channel the residual's variance and the texture energy.
struct BlockReading {
    double meanY = 0;
    std::array<double, kChannels> variance{}, texture{};
};

using Planes = std::array<std::array<float, kBlock * kBlock>, kChannels>;

// Reads the block at (bx, by) into Y, Cb and Cr on 0..255; false when it is clipped.
bool readBlock(const Image& image, int bx, int by, Planes& planes) {
    const float scale = image.depth == 16 ? 255.0f / float(kHost16Max) : 1.0f;
    const std::uint16_t top = image.maxValue();
    std::array<int, 3> clipped{};
    for (int y = 0; y < kBlock; ++y) {
        const std::size_t row = image.index(bx * kBlock, by * kBlock + y);
        for (int x = 0; x < kBlock; ++x) {
            const std::size_t i = row + std::size_t(x) * std::size_t(image.channels);
            std::array<std::uint16_t, 3> v{image.sample(i), image.sample(i + 1), image.sample(i + 2)};
            for (int c = 0; c < 3; ++c) clipped[c] += v[c] == 0 || v[c] >= top;
            const float r = float(v[0]) * scale, g = float(v[1]) * scale, b = float(v[2]) * scale;
            const int p = y * kBlock + x;
            planes[0][p] = 0.299f * r + 0.587f * g + 0.114f * b;
            planes[1][p] = -0.168736f * r - 0.331264f * g + 0.5f * b;
            planes[2][p] = 0.5f * r - 0.418688f * g - 0.081312f * b;
        }
    }
    return std::ranges::all_of(clipped, [](int n) { return n <= kMaxClippedSamples; });
}

// Sum of squared Laplacian-product residuals over the cell's inner 6 x 6 positions.
double residualEnergy(const std::array<float, kBlock * kBlock>& p, int x0, int y0) {
    double sum = 0;
    for (int y = y0 + 1; y < y0 + kCell - 1; ++y)
        for (int x = x0 + 1; x < x0 + kCell - 1; ++x) {
            const float* up = &p[(y - 1) * kBlock + x];
            const float* mid = &p[y * kBlock + x];
            const float* down = &p[(y + 1) * kBlock + x];
            const float r = (up[-1] - 2 * up[0] + up[1]) - 2 * (mid[-1] - 2 * mid[0] + mid[1]) +
                            (down[-1] - 2 * down[0] + down[1]);
            sum += double(r) * r;
        }
    return sum;
}

// Variance of the horizontal and of the vertical differences inside the cell, added: a ramp's
// constant slope is not texture.
double gradientEnergy(const std::array<float, kBlock * kBlock>& p, int x0, int y0) {
    double sx = 0, sxx = 0, sy = 0, syy = 0;
    for (int y = y0; y < y0 + kCell; ++y)
        for (int x = x0; x < x0 + kCell; ++x) {
            const float v = p[y * kBlock + x];
            if (x + 1 < x0 + kCell) {
                const double d = p[y * kBlock + x + 1] - v;
                sx += d;
                sxx += d * d;
            }
            if (y + 1 < y0 + kCell) {
                const double d = p[(y + 1) * kBlock + x] - v;
                sy += d;
                syy += d * d;
            }
        }
    constexpr double n = kCell * (kCell - 1);
    return (sxx - sx * sx / n) / n + (syy - sy * sy / n) / n;
}

BlockReading readingOf(const Planes& planes) {
    BlockReading reading;
    double sumY = 0;
    for (float v : planes[0]) sumY += v;
    reading.meanY = sumY / (kBlock * kBlock);
    constexpr double positions = 2.0 * (kCell - 2) * (kCell - 2);
    for (int c = 0; c < kChannels; ++c) {
        // Noise from the cells on one diagonal, texture from the other.
        reading.variance[c] =
            (residualEnergy(planes[c], 0, 0) + residualEnergy(planes[c], kCell, kCell)) / (positions * kResidualGain);
        reading.texture[c] = (gradientEnergy(planes[c], kCell, 0) + gradientEnergy(planes[c], 0, kCell)) / 2;
    }
    return reading;
}

double medianOf(std::vector<double>& values) {
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The variances of the band's flat blocks in channel `c`.
std::vector<double> flatVariances(const std::vector<const BlockReading*>& blocks, int c) {
    std::vector<double> textures;
    textures.reserve(blocks.size());
    for (const auto* b : blocks) textures.push_back(b->texture[c]);
    std::vector<double> variances;
    if (textures.empty()) return variances;
    const auto at = textures.begin() + std::ptrdiff_t(double(textures.size() - 1) * kTexturePercentile);
    std::nth_element(textures.begin(), at, textures.end());
    const double limit = *at * kFlatFactor;
    for (const auto* b : blocks)
        if (b->texture[c] <= limit) variances.push_back(b->variance[c]);
    return variances;
}

// Sigma of luma, and of chroma as the root mean square of Cb's and Cr's; -1 where too few blocks.
struct Sigmas {
    double luma = -1, chroma = -1;
    std::size_t flatLuma = 0;
};

Sigmas sigmasOf(std::array<std::vector<double>, kChannels> v) {
    Sigmas s;
    s.flatLuma = v[0].size();
    if (v[0].size() >= kMinFlatBlocks) s.luma = std::sqrt(medianOf(v[0]));
    if (v[1].size() >= kMinFlatBlocks && v[2].size() >= kMinFlatBlocks)
        s.chroma = std::sqrt((medianOf(v[1]) + medianOf(v[2])) / 2);
    return s;
}

}  // namespace

NoiseMeasurement measureNoise(const Image& image, const NoiseMeasureOptions& options) {
    if (options.bands < 1 || options.maxBlocks < 1)
        throw std::invalid_argument("noise measurement: bands and blocks must be at least 1");
    if (image.channels < 3 || !image.samplesMatchSize())
        throw std::invalid_argument("noise measurement: the image is not RGB(A) with all its samples");

    const int columns = image.width / kBlock, rows = image.height / kBlock;
    const std::size_t total = std::size_t(columns) * std::size_t(rows);
    const std::size_t taken = std::min(total, options.maxBlocks);
    std::vector<BlockReading> readings;
    readings.reserve(taken);
    Planes planes;
    for (std::size_t i = 0; i < taken; ++i) {
        // Evenly spread over the raster order of all blocks.
        const std::size_t n = i * total / taken;
        const int bx = int(n % std::size_t(columns)), by = int(n / std::size_t(columns));
        if (readBlock(image, bx, by, planes)) readings.push_back(readingOf(planes));
    }

    NoiseMeasurement m;
    m.blocksRead = taken;
    const double width = 255.0 / options.bands;
    std::vector<std::vector<const BlockReading*>> byBand(std::size_t(options.bands));
    for (const auto& r : readings) {
        const int band = std::clamp(int(r.meanY / width), 0, options.bands - 1);
        byBand[std::size_t(band)].push_back(&r);
    }
    std::array<std::vector<double>, kChannels> allFlat;
    for (int b = 0; b < options.bands; ++b) {
        std::array<std::vector<double>, kChannels> flat;
        for (int c = 0; c < kChannels; ++c) {
            flat[c] = flatVariances(byBand[std::size_t(b)], c);
            allFlat[c].insert(allFlat[c].end(), flat[c].begin(), flat[c].end());
        }
        const Sigmas s = sigmasOf(std::move(flat));
        m.bands.push_back({b * width, (b + 1) * width, byBand[std::size_t(b)].size(), s.flatLuma, s.luma, s.chroma});
    }
    const Sigmas overall = sigmasOf(std::move(allFlat));
    m.luma = overall.luma;
    m.chroma = overall.chroma;
    return m;
}

}  // namespace noctiva::host
