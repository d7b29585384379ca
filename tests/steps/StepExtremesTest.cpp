// Settings that must change nothing, and settings the text can carry but the arithmetic of the steps
// was not made for: each parameter alone at the ends of the int range, mode by mode, on samples that
// include the ends of the int range too. All of them at once, through the module, is the robustness
// tests' sweep; the divisors step 4 can meet at 0 are Step4Test.LevelsWithoutSpanAreLeftOut.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <typeinfo>
#include <vector>

#include "settings/ParameterTable.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/Step3.h"
#include "steps/Step4.h"
#include "steps/StepModes.h"
#include "steps/StepTestSupport.h"
#include "support/StepFields.h"

using namespace steptest;
using KERNEL::cRect;

namespace {

using testsupport::fieldsOf;

// A picture with ordinary samples and, in its first row, the ends of the int range.
Image extremePicture(uint32_t seed) {
    Image img(12, 10, 3, 5);
    img.fillRandom(seed);
    const int32_t ends[] = {kMin, kMax, -1, 65536, 0, 65535};
    for (int32_t i = 0; i < 12; ++i)
        for (int k = 0; k < 3; ++k) img.at(3 + i, 5)[k] = ends[size_t(i + k) % std::size(ends)];
    return img;
}

class StepExtremesTest : public StepTest {
protected:
    // A random picture through a step set up by `set` must come out as it went in.
    template <class Step>
    void expectUnchanged(int32_t mode, const std::function<void(Step&)>& set = {}, int32_t sampling = 1) {
        SCOPED_TRACE(testing::Message() << typeid(Step).name() << " mode " << mode << " sampling " << sampling);
        Step step{nullptr, &host, nullptr, nullptr};
        step.mode = mode;
        if (set) set(step);
        Image img(24, 20, 0, 0, sampling);
        img.fillRandom(uint32_t(mode) + 7);
        auto src = sampling == 1 ? img.block(cRect{3, 21, 2, 18}) : img.block();
        auto dst = runStep(step, src.get(), 2);
        expectSamePixels(*src, *dst);
    }
    // The opposite: a noisy picture comes out changed.
    template <class Step>
    void expectChanged(int32_t mode) {
        SCOPED_TRACE(testing::Message() << typeid(Step).name() << " mode " << mode);
        Step step{nullptr, &host, nullptr, nullptr};
        step.mode = mode;
        // Mild noise with a few lone specks: something for every filter to act on.
        Image img(24, 20);
        img.fillRandom(uint32_t(mode) + 11, 30000, 30600);
        for (int32_t i = 0; i < 4; ++i) img.at(5 + 4 * i, 5 + 3 * i)[0] = i % 2 ? 2000 : 62000;
        auto src = img.block(cRect{3, 21, 2, 18});
        auto dst = runStep(step, src.get(), 2);
        bool changed = false;
        for (int32_t y = 2; y < 18 && !changed; ++y)
            for (int32_t x = 3; x < 21 && !changed; ++x) changed = pixelAt(*src, x, y) != pixelAt(*dst, x, y);
        EXPECT_TRUE(changed);
    }
    // Each field alone at `value`, then all of them, for every mode. Modes in `checkedModes` must
    // keep every inside sample of channel k within [low[k], high[k]], taken from the input picture's
    // own range of that channel by `envelope`.
    using Envelope = std::function<void(const Image&, Pixel3& low, Pixel3& high)>;
    template <class Step>
    void sweep(const std::vector<int32_t>& modes, const std::vector<int32_t>& checkedModes, int32_t border,
               const Envelope& envelope) {
        for (int32_t value : {kMin, kMax}) {
            for (int32_t mode : modes) {
                Step probe{nullptr, &host, nullptr, nullptr};
                const size_t count = fieldsOf(probe).size();
                for (size_t field = 0; field <= count; ++field) {
                    SCOPED_TRACE(testing::Message() << "mode " << mode << " field " << field << " value " << value);
                    Step step{nullptr, &host, nullptr, nullptr};
                    step.mode = mode;
                    auto fields = fieldsOf(step);
                    for (size_t i = 0; i < count; ++i)
                        if (i == field || field == count) *fields[i] = value;
                    Image img = extremePicture(uint32_t(field + 1));
                    Pixel3 low{}, high{};
                    envelope(img, low, high);
                    auto src = img.block(cRect{4, 14, 6, 14});
                    auto dst = runStep(step, src.get(), border);
                    if (std::find(checkedModes.begin(), checkedModes.end(), mode) == checkedModes.end()) continue;
                    // The samples inside the processing rectangle, away from its edge.
                    for (int32_t r = 1; r < 9; ++r)
                        for (int32_t c = 1; c < 11; ++c) {
                            for (int k = 0; k < 3; ++k) {
                                const int32_t v = storedPixel(*dst, c, r)[size_t(k)];
                                ASSERT_TRUE(v >= low[size_t(k)] && v <= high[size_t(k)])
                                    << c << "," << r << "," << k << ": " << v;
                            }
                        }
                }
            }
        }
    }
};

// The RGB steps clamp their results to the sample type, whatever the input held.
void sixteenBits(const Image&, Pixel3& low, Pixel3& high) {
    low = {0, 0, 0};
    high = {65535, 65535, 65535};
}

// Step 1 only takes medians, moves chroma back towards the input and blends L across grid edges
// with weighted means: every sample stays within its channel's range in the input. The one pass
// that raises L adds at most a quarter of 19999, saturating.
void inputRange(const Image& img, Pixel3& low, Pixel3& high) {
    low = {kMax, kMax, kMax};
    high = {kMin, kMin, kMin};
    for (size_t i = 0; i < img.samples.size(); ++i) {
        low[i % 3] = std::min(low[i % 3], img.samples[i]);
        high[i % 3] = std::max(high[i % 3], img.samples[i]);
    }
    high[0] = int32_t(std::min<int64_t>(int64_t(high[0]) + 19999 / 4, kMax));
}

}  // namespace

// The command warns about the modes and presets steps/StepModes.h lists as idle: each of them must
// hand the image on, and each mode of steps 1 and 2 listed as working must change a noisy picture
// (steps 3 and 4 at their defaults may rightly change nothing).
TEST_F(StepExtremesTest, ModesListedAsIdleAreIdle) {
    using step_modes::ModeWorks;
    std::vector<int32_t> probes{kMin, -2, -1, 0, 555, 1000, kMax};
    for (int32_t m = 1; m <= 12; ++m) probes.push_back(m);
    for (int32_t m = 95; m <= 112; ++m) probes.push_back(m);
    for (int32_t mode : probes) {
        if (ModeWorks(1, mode)) expectChanged<cStep1>(mode); else expectUnchanged<cStep1>(mode);
        if (ModeWorks(2, mode)) expectChanged<cStep2>(mode); else expectUnchanged<cStep2>(mode);
        if (!ModeWorks(3, mode)) expectUnchanged<cStep3>(mode);
        if (!ModeWorks(4, mode)) expectUnchanged<cStep4>(mode);
    }
    for (const step_modes::PresetMode& p : step_modes::kPresetModes) {
        ASSERT_TRUE(ModeWorks(p.step, p.mode));
        ASSERT_NE(findShadowParameter(p.presetParameter), nullptr) << p.presetParameter;
        for (int32_t preset : {p.first - 1, p.last + 1, kMin, kMax}) {
            if (p.step == 1) expectUnchanged<cStep1>(p.mode, [=](cStep1& s) { s.preset3 = preset; });
            else expectUnchanged<cStep2>(p.mode, [=](cStep2& s) { s.preset9 = preset; });
        }
    }
}

TEST_F(StepExtremesTest, SettingsThatChangeNothingHandTheInputOn) {
    // (Idle modes and presets are ModesListedAsIdleAreIdle's.) A chroma limit of 0 keeps the input;
    // a percentage above 100 would give a negative limit that pushes the chroma away from the
    // median, and is held at 0 too.
    for (int32_t percent : {100, 101, 150, kMax})
        expectUnchanged<cStep1>(2, [=](cStep1& s) { s.chromaLimitPercent = percent; });
    // A median radius below one stored pixel.
    for (int32_t radius : {0, -5, kMin}) expectUnchanged<cStep1>(1, [=](cStep1& s) { s.medianRadius1 = radius; });
    expectUnchanged<cStep1>(1, [](cStep1& s) { s.medianRadius1 = 1; }, 2);
    // Modes 1 to 3 of step 4 at their defaults; mode 3 asks for the filter rectangle once.
    for (int32_t mode : {1, 2, 3}) {
        const int before = host.filterRectCalls;
        expectUnchanged<cStep4>(mode);
        EXPECT_EQ(host.filterRectCalls - before, mode == 3 ? 1 : 0);
    }
    // An empty processing rectangle.
    Image img(16, 16);
    img.fillRandom(4);
    cStep1 step{nullptr, &host, nullptr, nullptr};
    step.mode = 4;
    auto src = img.block(cRect{5, 5, 7, 7});
    expectSamePixels(*src, *runStep(step, src.get()));
}

TEST_F(StepExtremesTest, Step1EveryParameterAtTheEndsOfTheRange) {
    const std::vector<int32_t> modes{1, 2, 3, 4, 5, 100, 102, 105, 108, kMin, kMax};
    sweep<cStep1>(modes, modes, 10, inputRange);
}

TEST_F(StepExtremesTest, Step3EveryParameterAtTheEndsOfTheRange) {
    sweep<cStep3>({1, 2, 3, 4, 5, 6, -1}, {2, 3, 4, 5}, 0, sixteenBits);
}

TEST_F(StepExtremesTest, Step4EveryParameterAtTheEndsOfTheRange) {
    for (cRect filter : {cRect{0, 100, 0, 100}, cRect{0, 20, 32766, 32767}, cRect{0, 20, 32767, -32768}}) {
        SCOPED_TRACE(testing::Message() << "filter rows " << filter.y0 << ".." << filter.y1);
        host.filterRect = filter;
        sweep<cStep4>({1, 2, 3, 4, 5, 6, -1}, {1, 2, 3, 4, 5}, 0, sixteenBits);
    }
}
