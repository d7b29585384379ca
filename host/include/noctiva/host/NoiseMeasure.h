// How much noise a photo carries: the standard deviation of its luminance and chroma noise, per
// brightness band, estimated from the image alone.
//
// Sigmas are in steps of 1/255 of full scale at either depth, on the YCbCr axes of full-range
// BT.601 (Y = .299 R + .587 G + .114 B; chroma is the root mean square of the Cb and Cr sigmas).
// The image is read in 16 x 16 blocks on the origin's grid, which is also a JPEG file's 8 x 8 (and
// 4:2:0 16 x 16) grid; nothing is read across an 8 x 8 cell's edge, so a JPEG's block edges are not
// taken for noise. A block's noise is read in two of its 8 x 8 cells, its texture (the variance of
// the gradient, blind to a ramp) in the other two: the noise of a cell does not decide whether its
// block counts as flat, so choosing flat blocks does not bias the estimate down. In each band a
// channel keeps the blocks whose texture is within 1.5 times the band's 10th percentile, and each
// sigma is the square root of their median variance. Two readings:
// - `luma`, `chroma`: the Laplacian-product residual ([1 -2 1] x [1 -2 1], blind to any ramp and to
//   curves along one axis), the noise of single pixels; texture hardly reaches it;
// - `lumaWide`, `chromaWide`: each cell's deviation about its least-squares plane, all the noise
//   finer than a cell, also where it is smooth over a few pixels (colour blotches, a demosaic's
//   interpolation), but texture too where a band has no flat area.
// For white noise both agree; a wide reading well above the other means grain or blotches of
// several pixels. Where no area is flat, the wide reading is texture, and texture is told from
// noise by how little it repeats: noise gives a flat block's two noise cells about the same
// variance, texture rarely does (`wideSpread`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "noctiva/host/Image.h"

namespace noctiva::host {

struct NoiseMeasureOptions {
    int bands = 6;                // equal bands of the blocks' mean Y over 0..255
    std::size_t maxBlocks = 4000;  // blocks read at most, spread over the whole image
};

// A sigma below zero: no block of the band was flat enough to read the noise from.
struct NoiseBand {
    double lower = 0, upper = 0;  // the band's Y range, 0..255
    std::size_t blocks = 0;       // blocks whose mean Y falls in the band
    std::size_t flatBlocks = 0;   // of them, those the luma estimate rests on
    double luma = -1, chroma = -1;
    double lumaWide = -1, chromaWide = -1;
};

struct NoiseMeasurement {
    std::vector<NoiseBand> bands;
    std::size_t blocksRead = 0;
    // Over every band's flat blocks.
    double luma = -1, chroma = -1;
    double lumaWide = -1, chromaWide = -1;
    // The median over the flat blocks of |ln| of the ratio of their two noise cells' wide luma
    // variances: about 0.2 to 0.45 for noise (less the more pixels it has per cell), far more
    // for texture.
    double wideSpread = -1;
};

// Above this spread the wide luma reading is texture's, not noise's: the noise in pictures with
// added noise of every kind the tuning photos were given read 0.18 to 0.42, clean photos of grass
// and sand 0.6 to 0.9.
constexpr double kTextureSpread = 0.55;

inline bool wideReadsTexture(const NoiseMeasurement& m) { return m.wideSpread > kTextureSpread; }

// One measurement of the whole image (alpha is ignored). An image smaller than one block gives no
// bands with a sigma. Throws std::invalid_argument when the options make no sense.
NoiseMeasurement measureNoise(const Image& image, const NoiseMeasureOptions& options = {});

class RowStream;
// The same measurement of rows read from the top, as far as the last strip it reads (a first
// pass over a file that is then streamed): a strip is held at a time.
NoiseMeasurement measureNoise(RowStream& rows, const NoiseMeasureOptions& options = {});

// The same measurement taken a strip of kStripRows rows at a time, top to bottom, as a stream
// reads a file: measureNoise is this over an image in memory, so both give the same result.
// The rows below the last whole strip are never read.
class NoiseMeter {
public:
    static constexpr int kStripRows = 16;
    // Throws std::invalid_argument when the options make no sense.
    NoiseMeter(int width, int height, const NoiseMeasureOptions& options = {});

    int strips() const { return strips_; }
    // Whether strip `strip` holds a block the measurement reads; only those are handed in.
    bool reads(int strip) const;
    // The kStripRows rows of a strip that reads() names, in ascending order: RGB(A) interleaved
    // (`channels` 3 or 4), 8-bit or 16-bit on the host scale. Throws std::logic_error out of order.
    void addStrip(int strip, const std::uint8_t* rows, int channels);
    void addStrip(int strip, const std::uint16_t* rows, int channels);
    // Once every strip reads() names is in; throws std::logic_error before.
    NoiseMeasurement result() const;

    // What one block tells: per channel (Y, Cb, Cr) each reading's noise variance and the texture.
    struct BlockReading {
        double meanY = 0;
        std::array<std::array<double, 3>, 2> variance{};
        std::array<double, 3> texture{};
        double wideSpread = 0;  // |ln| of the ratio of the two noise cells' wide luma variances
    };

private:
    std::size_t firstBlockOf(int strip) const;
    template <class Sample>
    void read(int strip, const Sample* rows, int channels, int depth);

    NoiseMeasureOptions options_;
    int width_, columns_, strips_;
    std::size_t total_ = 0, taken_ = 0, next_ = 0;
    std::vector<BlockReading> readings_;
};

}  // namespace noctiva::host
