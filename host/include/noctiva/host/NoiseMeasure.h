// How much noise a photo carries: the standard deviation of its luminance and chroma noise, per
// brightness band, estimated from the image alone.
//
// Sigmas are in steps of 1/255 of full scale at either depth, on the YCbCr axes of full-range
// BT.601 (Y = .299 R + .587 G + .114 B; chroma is the root mean square of the Cb and Cr sigmas).
// The image is read in 16 x 16 blocks on the origin's grid, which is also a JPEG file's 8 x 8 (and
// 4:2:0 16 x 16) grid; no difference crosses an 8 x 8 cell's edge, so a JPEG's block edges are not
// taken for noise. A block's noise is the Laplacian residual of two of its 8 x 8 cells (the product of
// second differences along x and y, blind to any ramp), its texture the gradient energy of the other
// two: the noise of a cell does not decide whether its block counts as flat, so choosing flat blocks
// does not bias the estimate down. In each band a channel keeps the blocks whose texture is within
// 1.5 times the band's 10th percentile, and its sigma is the square root of their median variance.
// The residual sees the fine part of the noise: noise that is smooth over several pixels (blotches,
// a demosaic's interpolation, JPEG's quantisation) reads lower than its per-pixel deviation.
#pragma once

#include <cstddef>
#include <vector>

#include "noctiva/host/Image.h"

namespace noctiva::host {

struct NoiseMeasureOptions {
    int bands = 6;                // equal bands of the blocks' mean Y over 0..255
    std::size_t maxBlocks = 12000;  // blocks read at most, spread over the whole image
};

// A sigma below zero: no block of the band was flat enough to read the noise from.
struct NoiseBand {
    double lower = 0, upper = 0;  // the band's Y range, 0..255
    std::size_t blocks = 0;       // blocks whose mean Y falls in the band
    std::size_t flatBlocks = 0;   // of them, those the luma estimate rests on
    double luma = -1, chroma = -1;
};

struct NoiseMeasurement {
    std::vector<NoiseBand> bands;
    std::size_t blocksRead = 0;
    double luma = -1, chroma = -1;  // over every band's flat blocks
};

// One measurement of the whole image (alpha is ignored). An image smaller than one block gives no
// bands with a sigma. Throws std::invalid_argument when the options make no sense.
NoiseMeasurement measureNoise(const Image& image, const NoiseMeasureOptions& options = {});

}  // namespace noctiva::host
