// Pictures with a known noise: a clean scene of smooth areas, ramps and texture, and Gaussian noise
// of a given sigma added to each RGB sample. Sigmas are in steps of 1/255 at either depth.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>

#include "noctiva/host/Image.h"

namespace testsupport {

// Full-range BT.601: what iid noise of sigma s in each of R, G, B becomes in Y and in chroma
// (the root mean square of Cb's and Cr's).
inline double lumaSigmaOf(double s) { return s * std::sqrt(0.299 * 0.299 + 0.587 * 0.587 + 0.114 * 0.114); }
inline double chromaSigmaOf(double s) {
    const double cb = 0.168736 * 0.168736 + 0.331264 * 0.331264 + 0.25;
    const double cr = 0.25 + 0.418688 * 0.418688 + 0.081312 * 0.081312;
    return s * std::sqrt((cb + cr) / 2);
}

// Clean RGB on 0..255 at each position.
using Scene = std::function<void(int x, int y, double rgb[3])>;

// Bands of level from dark to bright, each half flat with a gentle ramp, half textured with
// diagonal stripes and rings (no separable pattern, which the estimator's kernel would not see).
// Samples stay in 48..208.
inline void texturedScene(int x, int y, double rgb[3], int width, int height) {
    const double level = 48 + 160.0 * (y / double(height > 1 ? height - 1 : 1)) * 0.8;
    double v = level + 4.0 * x / (width > 1 ? width : 1);
    if ((x / 64) % 2 == 1) v += 10 * std::sin(0.9 * x + 0.7 * y) + 6 * std::sin(0.05 * double(x * x + y * y) / 40);
    rgb[0] = v;
    rgb[1] = v * 0.9 + 12;
    rgb[2] = v * 0.8 + 20;
}

// `scene` plus Gaussian noise of `sigma` (scaled by `sigmaAt`(x, y) when given), rounded and
// clamped to the depth's range.
inline noctiva::host::Image noisyImage(int width, int height, int depth, const Scene& scene, double sigma,
                                       unsigned seed = 7, const std::function<double(int, int)>& sigmaAt = {}) {
    noctiva::host::Image image(width, height, 3, depth);
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    const double scale = depth == 16 ? noctiva::host::kHost16Max / 255.0 : 1.0;
    const double top = image.maxValue();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double rgb[3];
            scene(x, y, rgb);
            const double s = sigma * (sigmaAt ? sigmaAt(x, y) : 1.0);
            for (int c = 0; c < 3; ++c) {
                const double v = std::round((rgb[c] + s * normal(random)) * scale);
                image.set(x, y, c, std::uint16_t(std::clamp(v, 0.0, top)));
            }
        }
    return image;
}

inline Scene texturedSceneOf(int width, int height) {
    return [width, height](int x, int y, double rgb[3]) { texturedScene(x, y, rgb, width, height); };
}

}  // namespace testsupport
