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
// several pixels.
#pragma once

#include <cstddef>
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
};

// One measurement of the whole image (alpha is ignored). An image smaller than one block gives no
// bands with a sigma. Throws std::invalid_argument when the options make no sense.
NoiseMeasurement measureNoise(const Image& image, const NoiseMeasureOptions& options = {});

}  // namespace noctiva::host
