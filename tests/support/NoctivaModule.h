// The real module, loaded once per test program, settings texts built from the parameter table,
// and crops of the sample photograph.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Module.h"
#include "settings/ParameterTable.h"

namespace testsupport {

// Text positions of the step modes.
constexpr int kStep4Mode = 14, kStep3Mode = 33, kStep2Mode = 50, kStep1Mode = 57;

inline const noctiva::host::Module& noctivaModule() {
    static const noctiva::host::Module m(NOCTIVA_MODULE_PATH);
    return m;
}

// A full settings text: each parameter's value from `value(number, default)`.
template <class Value>
std::string settingsText(Value value) {
    std::string text = "vek ";
    for (const cParameterInfo& p : shadowParameterTable())
        text += " Parameter" + std::to_string(p.number) + " " + std::to_string(value(p.number, p.defaultValue)) + " ";
    return text;
}

// The defaults with some parameters overridden by number.
inline std::string settingsWith(const std::map<int, std::int32_t>& overrides) {
    return settingsText([&](int number, std::int32_t fallback) {
        const auto it = overrides.find(number);
        return it == overrides.end() ? fallback : it->second;
    });
}

#ifdef NOCTIVA_SAMPLE_IMAGE
// The top-left width x height of the noisy 8-bit sample photograph; at 16 bits each sample is spread
// over the 16-bit range and its low bits filled from the position, so that they matter.
inline noctiva::host::Image samplePhoto(int width, int height, int depth = 8) {
    static const noctiva::host::Image whole = noctiva::host::loadImage(NOCTIVA_SAMPLE_IMAGE).image;
    noctiva::host::Image crop(width, height, 3, depth);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const int v = whole.at(x, y, c);
                crop.set(x, y, c, depth == 16 ? std::uint16_t(v * 128 + (x * 7 + y * 3 + c) % 128) : std::uint16_t(v));
            }
    return crop;
}
#endif

}  // namespace testsupport
