// The operation's parts that need no GEGL: its properties as settings, and the way samples of each
// precision go to the module and back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Pixels.h"
#include "Settings.h"
#include "settings/Presets.h"

namespace {

namespace ng = noctiva::gegl;
namespace ns = noctiva::settings;

std::size_t presetNumber(const char* name) { return std::size_t(ns::findPreset(name) - ns::presets().data()); }

ns::ParameterValues valuesWith(std::initializer_list<std::pair<const char*, std::int32_t>> changes) {
    ns::ParameterValues v = ns::defaultParameterValues();
    for (const auto& [name, value] : changes) v[std::size_t(findShadowParameter(name)->number)] = value;
    return v;
}

TEST(GeglSettings, PresetThenEveryParameterAwayFromItsDefault) {
    struct Row {
        const char* preset;
        ns::ParameterValues properties, text;
    };
    const Row rows[] = {
        {"default", valuesWith({}), valuesWith({})},
        {"default", valuesWith({{"step2.mode", 102}}), valuesWith({{"step2.mode", 102}})},
        {"chroma-strong", valuesWith({}), valuesWith({{"step1.mode", 1}, {"step1.medianRadius1", 6}, {"step2.mode", 100}})},
        // A property set away from its default wins over the preset; one at its default leaves the preset's.
        {"chroma-strong", valuesWith({{"step1.medianRadius1", 2}, {"step1.mode", 0}}),
         valuesWith({{"step1.mode", 1}, {"step1.medianRadius1", 2}, {"step2.mode", 100}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.preset);
        EXPECT_EQ(ng::settingsText(presetNumber(row.preset), row.properties), ns::writeSettingsText(row.text));
    }
    EXPECT_THROW(ng::settingsText(ns::presets().size(), valuesWith({})), std::out_of_range);
    EXPECT_EQ(ng::propertyName("step2.lumaMedianRadius"), "step2-lumaMedianRadius");
}

// Float goes through 16 bits, clamped and rounded; alpha and untouched samples come back exactly.
TEST(GeglPixels, FloatThroughSixteenBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> in = {0.5f, -0.25f, 1.75f, 0.123456f, nan, 1.0f, 0.0f, 0.25f};
    noctiva::host::Image image = ng::hostImageOf<float>(in, 2, 1, 4);
    const std::vector<std::uint16_t> host = {16384, 0, 32768, noctiva::host::hostFromFile16(8091), 0, 32768, 0,
                                             noctiva::host::hostFromFile16(16384)};
    EXPECT_EQ(image.samples16, host);

    image.samples16[0] = 100;    // changed colour: the 16-bit value's float
    image.samples16[7] = 12345;  // changed alpha: kept
    const std::vector<float> out = ng::areaSamples<float>(image, in, ng::Rect{0, 0, 2, 1});
    ASSERT_EQ(out.size(), in.size());
    EXPECT_EQ(out[0], float(noctiva::host::fileFromHost16(100)) / 65535.0f);
    for (std::size_t i = 1; i < in.size(); ++i)
        if (std::isnan(in[i]))
            EXPECT_TRUE(std::isnan(out[i]));
        else
            EXPECT_EQ(out[i], in[i]) << i;
}

TEST(GeglPixels, SixteenBitsKeepUntouchedValues) {
    const std::vector<std::uint16_t> in = {65535, 1, 2, 40000, 3, 4};
    noctiva::host::Image image = ng::hostImageOf<std::uint16_t>(in, 2, 1, 3);
    image.samples16[3] = noctiva::host::hostFromFile16(40000) + 1;
    const std::vector<std::uint16_t> out = ng::areaSamples<std::uint16_t>(image, in, ng::Rect{1, 0, 1, 1});
    EXPECT_EQ(out, (std::vector<std::uint16_t>{noctiva::host::fileFromHost16(image.samples16[3]), 3, 4}));
    EXPECT_THROW(ng::areaSamples<std::uint16_t>(image, in, ng::Rect{1, 0, 2, 1}), std::invalid_argument);
}

}  // namespace
