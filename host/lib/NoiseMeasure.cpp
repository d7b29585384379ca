#include "noctiva/host/NoiseMeasure.h"

#include <cstdint>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "noctiva/host/Stream.h"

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

// Degrees of freedom a cell's plane leaves: a plane takes three of its 64.
constexpr double kPlaneDegrees = kCell * kCell - 3;
// Added to both cells' energies before their ratio is taken, a variance of 0.01: cells of a
// picture without noise (or of one level) count as alike, not as a ratio of two roundings.
constexpr double kSpreadFloor = 0.01 * kPlaneDegrees;

// The two readings of noise: the Laplacian residual's (the noise of single pixels) and the
// deviation about each cell's plane (all the noise finer than a cell).
enum Reading { kFine, kWide, kReadings };

using BlockReading = NoiseMeter::BlockReading;
static_assert(std::tuple_size_v<decltype(BlockReading::texture)> == kChannels &&
              std::tuple_size_v<decltype(BlockReading::variance)> == kReadings);

using Planes = std::array<std::array<float, kBlock * kBlock>, kChannels>;

// Reads the block at column `bx` of a strip of kBlock rows (`rowSamples` apart) into Y, Cb and Cr
// on 0..255; false when it is clipped.
template <class Sample>
bool readBlock(const Sample* strip, std::size_t rowSamples, int channels, int depth, int bx, Planes& planes) {
    const float scale = depth == 16 ? 255.0f / float(kHost16Max) : 1.0f;
    const unsigned top = depth == 16 ? kHost16Max : 255;
    const std::size_t step = std::size_t(channels);
    int clipped[3] = {0, 0, 0};
    for (int y = 0; y < kBlock; ++y) {
        const Sample* s = strip + std::size_t(y) * rowSamples + std::size_t(bx) * kBlock * step;
        float* Y = &planes[0][std::size_t(y) * kBlock];
        float* Cb = &planes[1][std::size_t(y) * kBlock];
        float* Cr = &planes[2][std::size_t(y) * kBlock];
        for (int x = 0; x < kBlock; ++x, s += step) {
            for (int c = 0; c < 3; ++c) clipped[c] += s[c] == 0 || s[c] >= top;
            const float r = float(s[0]) * scale, g = float(s[1]) * scale, b = float(s[2]) * scale;
            Y[x] = 0.299f * r + 0.587f * g + 0.114f * b;
            Cb[x] = -0.168736f * r - 0.331264f * g + 0.5f * b;
            Cr[x] = 0.5f * r - 0.418688f * g - 0.081312f * b;
        }
    }
    return clipped[0] <= kMaxClippedSamples && clipped[1] <= kMaxClippedSamples && clipped[2] <= kMaxClippedSamples;
}

// Sum of squared Laplacian-product residuals over the cell's inner 6 x 6 positions: the second
// difference along x of each row, then along y of those.
float residualEnergy(const std::array<float, kBlock * kBlock>& p, int x0, int y0) {
    float across[kCell][kCell - 2];
    for (int y = 0; y < kCell; ++y) {
        const float* row = &p[std::size_t(y0 + y) * kBlock + std::size_t(x0)];
        for (int x = 0; x < kCell - 2; ++x) across[y][x] = row[x] - 2 * row[x + 1] + row[x + 2];
    }
    float sum = 0;
    for (int y = 0; y < kCell - 2; ++y)
        for (int x = 0; x < kCell - 2; ++x) {
            const float r = across[y][x] - 2 * across[y + 1][x] + across[y + 2][x];
            sum += r * r;
        }
    return sum;
}

// Variance of the horizontal and of the vertical differences inside the cell, added: a ramp's
// constant slope is not texture.
float gradientEnergy(const std::array<float, kBlock * kBlock>& p, int x0, int y0) {
    float sx = 0, sxx = 0, sy = 0, syy = 0;
    for (int y = 0; y < kCell; ++y) {
        const float* row = &p[std::size_t(y0 + y) * kBlock + std::size_t(x0)];
        for (int x = 0; x < kCell - 1; ++x) {
            const float d = row[x + 1] - row[x];
            sx += d;
            sxx += d * d;
        }
        if (y + 1 == kCell) break;
        for (int x = 0; x < kCell; ++x) {
            const float d = row[x + kBlock] - row[x];
            sy += d;
            syy += d * d;
        }
    }
    constexpr float n = kCell * (kCell - 1);
    return (sxx - sx * sx / n) / n + (syy - sy * sy / n) / n;
}

// Sum of squared deviations of the cell from its least-squares plane (mean and both slopes).
float planeResidualEnergy(const std::array<float, kBlock * kBlock>& p, int x0, int y0) {
    float sum = 0, sumSquares = 0, sumX = 0, sumY = 0;
    for (int y = 0; y < kCell; ++y) {
        const float* row = &p[std::size_t(y0 + y) * kBlock + std::size_t(x0)];
        const float dy = float(y) - (kCell - 1) / 2.0f;
        for (int x = 0; x < kCell; ++x) {
            const float v = row[x];
            sum += v;
            sumSquares += v * v;
            sumX += v * (float(x) - (kCell - 1) / 2.0f);
            sumY += v * dy;
        }
    }
    // The centred coordinates' squares add to kCell * (kCell^3 - kCell) / 12 along either axis.
    constexpr float n = kCell * kCell, moment = kCell * (kCell * kCell * kCell - kCell) / 12.0f;
    return std::max(0.0f, sumSquares - sum * sum / n - sumX * sumX / moment - sumY * sumY / moment);
}

BlockReading readingOf(const Planes& planes) {
    BlockReading reading;
    double sumY = 0;
    for (float v : planes[0]) sumY += v;
    reading.meanY = sumY / (kBlock * kBlock);
    constexpr double positions = 2.0 * (kCell - 2) * (kCell - 2);
    for (int c = 0; c < kChannels; ++c) {
        // Noise from the cells on one diagonal, texture from the other.
        reading.variance[kFine][c] =
            (residualEnergy(planes[c], 0, 0) + residualEnergy(planes[c], kCell, kCell)) / (positions * kResidualGain);
        // A plane takes three degrees of freedom of each cell's 64.
        const double first = planeResidualEnergy(planes[c], 0, 0), second = planeResidualEnergy(planes[c], kCell, kCell);
        reading.variance[kWide][c] = (first + second) / (2.0 * kPlaneDegrees);
        if (c == 0) reading.wideSpread = std::abs(std::log((first + kSpreadFloor) / (second + kSpreadFloor)));
        reading.texture[c] = (gradientEnergy(planes[c], kCell, 0) + gradientEnergy(planes[c], 0, kCell)) / 2;
    }
    return reading;
}

double medianOf(std::vector<double>& values) {
    const auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The variances of the band's flat blocks in channel `c`, each reading.
using Variances = std::array<std::array<std::vector<double>, kChannels>, kReadings>;

void addFlatVariances(const std::vector<const BlockReading*>& blocks, int c, Variances& to,
                      std::vector<double>& spreads) {
    if (blocks.empty()) return;
    std::vector<double> textures;
    textures.reserve(blocks.size());
    for (const auto* b : blocks) textures.push_back(b->texture[c]);
    const auto at = textures.begin() + std::ptrdiff_t(double(textures.size() - 1) * kTexturePercentile);
    std::nth_element(textures.begin(), at, textures.end());
    const double limit = *at * kFlatFactor;
    for (const auto* b : blocks)
        if (b->texture[c] <= limit) {
            for (int r = 0; r < kReadings; ++r) to[r][c].push_back(b->variance[r][c]);
            if (c == 0) spreads.push_back(b->wideSpread);
        }
}

// Luma's sigma, and chroma's as the root mean square of Cb's and Cr's; -1 where too few blocks.
struct Sigmas {
    std::array<double, kReadings> luma{-1, -1}, chroma{-1, -1};
    std::size_t flatLuma = 0;
};

Sigmas sigmasOf(Variances& v) {
    Sigmas s;
    s.flatLuma = v[kFine][0].size();
    for (int r = 0; r < kReadings; ++r) {
        if (v[r][0].size() >= kMinFlatBlocks) s.luma[r] = std::sqrt(medianOf(v[r][0]));
        if (v[r][1].size() >= kMinFlatBlocks && v[r][2].size() >= kMinFlatBlocks)
            s.chroma[r] = std::sqrt((medianOf(v[r][1]) + medianOf(v[r][2])) / 2);
    }
    return s;
}

}  // namespace

NoiseMeter::NoiseMeter(int width, int height, const NoiseMeasureOptions& options)
    : options_(options), width_(std::max(width, 0)), columns_(std::max(width, 0) / kBlock),
      strips_(std::max(height, 0) / kBlock) {
    if (options.bands < 1 || options.maxBlocks < 1)
        throw std::invalid_argument("noise measurement: bands and blocks must be at least 1");
    total_ = std::size_t(columns_) * std::size_t(strips_);
    taken_ = std::min(total_, options.maxBlocks);
    readings_.reserve(taken_);
}

// Blocks are taken evenly spread over the raster order of all blocks: the i-th is block
// i * total / taken, so strip s begins at the first i with i * total >= s * columns * taken.
std::size_t NoiseMeter::firstBlockOf(int strip) const {
    if (taken_ == 0) return 0;
    const std::size_t before = std::size_t(strip) * std::size_t(columns_) * taken_;
    return std::min(taken_, (before + total_ - 1) / total_);
}

bool NoiseMeter::reads(int strip) const {
    return strip >= 0 && strip < strips_ && firstBlockOf(strip) < firstBlockOf(strip + 1);
}

template <class Sample>
void NoiseMeter::read(int strip, const Sample* rows, int channels, int depth) {
    if (strip < 0 || strip >= strips_ || next_ != firstBlockOf(strip))
        throw std::logic_error("noise measurement: strips handed out of order");
    if (channels < 3) throw std::invalid_argument("noise measurement: the image is not RGB(A)");
    const std::size_t end = firstBlockOf(strip + 1), rowSamples = std::size_t(width_) * std::size_t(channels);
    Planes planes;
    for (; next_ < end; ++next_) {
        const int bx = int(next_ * total_ / taken_ % std::size_t(columns_));
        if (readBlock(rows, rowSamples, channels, depth, bx, planes)) readings_.push_back(readingOf(planes));
    }
}

void NoiseMeter::addStrip(int strip, const std::uint8_t* rows, int channels) { read(strip, rows, channels, 8); }
void NoiseMeter::addStrip(int strip, const std::uint16_t* rows, int channels) { read(strip, rows, channels, 16); }

NoiseMeasurement NoiseMeter::result() const {
    if (next_ != taken_) throw std::logic_error("noise measurement: strips missing");
    NoiseMeasurement m;
    m.blocksRead = taken_;
    const int bandCount = options_.bands;
    const double width = 255.0 / bandCount;
    std::vector<std::vector<const BlockReading*>> byBand(static_cast<std::size_t>(bandCount));
    for (const auto& r : readings_) {
        const int band = std::clamp(int(r.meanY / width), 0, bandCount - 1);
        byBand[std::size_t(band)].push_back(&r);
    }
    Variances allFlat;
    std::vector<double> spreads;
    for (int b = 0; b < bandCount; ++b) {
        Variances flat;
        for (int c = 0; c < kChannels; ++c) addFlatVariances(byBand[std::size_t(b)], c, flat, spreads);
        for (int r = 0; r < kReadings; ++r)
            for (int c = 0; c < kChannels; ++c) allFlat[r][c].insert(allFlat[r][c].end(), flat[r][c].begin(), flat[r][c].end());
        const Sigmas s = sigmasOf(flat);
        m.bands.push_back({b * width, (b + 1) * width, byBand[std::size_t(b)].size(), s.flatLuma,
                           s.luma[kFine], s.chroma[kFine], s.luma[kWide], s.chroma[kWide]});
    }
    const Sigmas overall = sigmasOf(allFlat);
    m.luma = overall.luma[kFine];
    m.chroma = overall.chroma[kFine];
    m.lumaWide = overall.luma[kWide];
    m.chromaWide = overall.chroma[kWide];
    if (spreads.size() >= kMinFlatBlocks) m.wideSpread = medianOf(spreads);
    return m;
}

NoiseMeasurement measureNoise(const Image& image, const NoiseMeasureOptions& options) {
    NoiseMeter meter(image.width, image.height, options);
    if (image.channels < 3 || !image.samplesMatchSize())
        throw std::invalid_argument("noise measurement: the image is not RGB(A) with all its samples");
    for (int strip = 0; strip < meter.strips(); ++strip) {
        if (!meter.reads(strip)) continue;
        const std::size_t at = image.index(0, strip * NoiseMeter::kStripRows);
        if (image.depth == 16) meter.addStrip(strip, image.samples16.data() + at, image.channels);
        else meter.addStrip(strip, image.samples8.data() + at, image.channels);
    }
    return meter.result();
}

NoiseMeasurement measureNoise(RowStream& rows, const NoiseMeasureOptions& options) {
    NoiseMeter meter(rows.width(), rows.height(), options);
    int last = meter.strips() - 1;
    while (last >= 0 && !meter.reads(last)) --last;
    constexpr int stripRows = NoiseMeter::kStripRows;
    const bool wide = rows.depth() == 16;
    const std::size_t samples = std::size_t(rows.width()) * std::size_t(rows.channels()) * stripRows;
    std::vector<std::uint16_t> strip(wide ? samples : (samples + 1) / 2);  // 16-bit aligned either way
    auto* bytes = reinterpret_cast<std::uint8_t*>(strip.data());
    for (int s = 0; s <= last; ++s) {
        rows.readRows(bytes, stripRows);
        if (!meter.reads(s)) continue;
        if (wide) meter.addStrip(s, strip.data(), rows.channels());
        else meter.addStrip(s, bytes, rows.channels());
    }
    return meter.result();
}

}  // namespace noctiva::host
