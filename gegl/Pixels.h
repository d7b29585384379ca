// A crop at the layer's own precision (interleaved R'G'B' or R'G'B'A samples: uint8_t, uint16_t or
// float) and the host image the module works on. 8-bit samples go through as they are; 16-bit ones
// map to the host scale as the command maps a file's; float is taken to 16 bits (clamped to 0..1,
// rounded) and mapped the same way. Going back, alpha and every sample the filter left alone keep
// their original value exactly, as the command's 16-bit writer keeps them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Region.h"
#include "noctiva/host/Image.h"

namespace noctiva::gegl {

template <class Sample>
noctiva::host::Image hostImageOf(std::span<const Sample> samples, int width, int height, int channels);

// The samples of `area` (in the crop's coordinates) of `filtered`, row by row; `original` holds
// the samples `filtered` was made from.
template <class Sample>
std::vector<Sample> areaSamples(const noctiva::host::Image& filtered, std::span<const Sample> original, const Rect& area);

}  // namespace noctiva::gegl
