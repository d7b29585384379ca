/*
 * Converts between a crop at the layer's precision and the host image the module filters.
 * hostImageOf builds a host image at 8 bits for uint8_t and 16 bits otherwise, mapping each sample
 * through toHost. After the run, areaSamples reads one area back, choosing per sample between the
 * original and the host value converted by fromHost.
 */
#include "Pixels.h"

#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace noctiva::gegl {

namespace {

using noctiva::host::fileFromHost16;
using noctiva::host::hostFromFile16;
using noctiva::host::Image;

// How one sample of a precision goes to the host's scale and back.
std::uint16_t toHost(std::uint8_t v) { return v; }
std::uint16_t toHost(std::uint16_t v) { return hostFromFile16(v); }
// Worked example: 0.5 gives floor(32767.5 + 0.5) = 32768 on the file scale before hostFromFile16.
std::uint16_t toHost(float v) {
    // NaN and below zero are black, above one white.
    const float file = !(v > 0.0f) ? 0.0f : v >= 1.0f ? 65535.0f : std::floor(v * 65535.0f + 0.5f);
    return hostFromFile16(std::uint16_t(file));
}

template <class Sample>
Sample fromHost(std::uint16_t h);
template <>
std::uint8_t fromHost<std::uint8_t>(std::uint16_t h) { return std::uint8_t(h); }
template <>
std::uint16_t fromHost<std::uint16_t>(std::uint16_t h) { return fileFromHost16(h); }
template <>
float fromHost<float>(std::uint16_t h) { return float(fileFromHost16(h)) / 65535.0f; }

// The host image's own store at the depth a precision goes through.
template <class Sample>
using HostSample = std::conditional_t<sizeof(Sample) == 1, std::uint8_t, std::uint16_t>;
template <class Sample, class AnyImage>
auto* store(AnyImage& image) {
    if constexpr (sizeof(Sample) == 1)
        return image.samples8.data();
    else
        return image.samples16.data();
}

}  // namespace

template <class Sample>
Image hostImageOf(std::span<const Sample> samples, int width, int height, int channels) {
    const int depth = sizeof(Sample) == 1 ? 8 : 16;
    Image image(width, height, channels, depth);
    // The check comes after construction so that sampleCount comes from the image itself.
    if (width <= 0 || height <= 0 || (channels != 3 && channels != 4) || samples.size() != image.sampleCount())
        throw std::invalid_argument("pixel data does not match the crop's size");
    auto* host = store<Sample>(image);
    for (std::size_t i = 0; i < samples.size(); ++i) host[i] = HostSample<Sample>(toHost(samples[i]));
    return image;
}

template <class Sample>
std::vector<Sample> areaSamples(const Image& filtered, std::span<const Sample> original, const Rect& area) {
    // Also requires the host depth to match what hostImageOf chose for this Sample type.
    if (area.empty() || area.x < 0 || area.y < 0 || area.x + area.width > filtered.width ||
        area.y + area.height > filtered.height || original.size() != filtered.sampleCount() ||
        filtered.depth != (sizeof(Sample) == 1 ? 8 : 16))
        throw std::invalid_argument("area lies outside the crop");
    const auto channels = std::size_t(filtered.channels);
    std::vector<Sample> out(std::size_t(area.width) * std::size_t(area.height) * channels);
    const auto* host = store<Sample>(filtered);
    Sample* to = out.data();
    for (int y = area.y; y < area.y + area.height; ++y) {
        // Original and filtered share one layout, as the size check ensures, so the same index
        // serves both.
        const std::size_t first = filtered.index(area.x, y);
        const std::size_t last = first + std::size_t(area.width) * channels;
        // Every sample by the rule in one flat pass the compiler can vectorise, then alpha back.
        for (std::size_t i = first; i < last; ++i) {
            const Sample o = original[i];
            const std::uint16_t h = host[i];
            // If the original still maps to the host value, the filter left it alone and it is
            // kept exactly. Otherwise the host value is converted out.
            to[i - first] = toHost(o) == h ? o : fromHost<Sample>(h);
        }
        if (channels == 4)
            for (std::size_t i = first + 3; i < last; i += 4) to[i - first] = original[i];
        // Advancing by a row's samples packs the output rows with no gaps.
        to += last - first;
    }
    return out;
}

#define NOCTIVA_GEGL_PIXELS(Sample)                                                                           \
    template Image hostImageOf<Sample>(std::span<const Sample>, int, int, int);                             \
    template std::vector<Sample> areaSamples<Sample>(const Image&, std::span<const Sample>, const Rect&);
NOCTIVA_GEGL_PIXELS(std::uint8_t)
NOCTIVA_GEGL_PIXELS(std::uint16_t)
NOCTIVA_GEGL_PIXELS(float)
#undef NOCTIVA_GEGL_PIXELS

}  // namespace noctiva::gegl
