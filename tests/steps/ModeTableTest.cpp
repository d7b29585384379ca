// The mode tables against the code they drive. A row's reach is what seam-free tiling and the
// fused path's borders rely on: a step's result at a pixel must not change when input beyond the
// reach does, and (step 2) the reach is no wider than some setting of the mode really reads. A
// row's `reads` is every field the mode looks at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

#include "steps/Reach.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/StepTestSupport.h"

using namespace steptest;
using KERNEL::cRect;

namespace {

class ModeTableTest : public StepTest {
protected:
    // The step's result at the centre of `img`, as a tile with that pixel as its core gets it.
    template <class Step>
    Pixel3 centreOf(Step& step, Image& img) {
        const int32_t cx = img.x + img.width / 2, cy = img.y + img.height / 2;
        int32_t bx = 0, by = 0;
        step.GetBorder(bx, by);
        auto src = img.block(cRect{int16_t(cx), int16_t(cx + 1), int16_t(cy), int16_t(cy + 1)});
        return pixelAt(*runStep(step, src.get(), bx), cx, cy);
    }

    // `img` with new values wherever the distance (the larger of |dx|, |dy|) to its centre passes `pick`.
    static Image repainted(Image img, uint32_t seed, const std::function<bool(int32_t)>& pick) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int32_t> d(20000, 45000);
        const int32_t cx = img.x + img.width / 2, cy = img.y + img.height / 2;
        for (int32_t y = img.y; y < img.y + img.height; ++y)
            for (int32_t x = img.x; x < img.x + img.width; ++x)
                if (pick(std::max(std::abs(x - cx), std::abs(y - cy))))
                    for (int k = 0; k < 3; ++k) img.at(x, y)[k] = d(rng);
        return img;
    }

    // Holds `step` to `reach` on a few pictures, strongly and mildly noisy, some with specks at and
    // beside the centre (so that neither the outlier filters nor the clamps leave them as they
    // are); true when input at exactly that distance changed the result on one of them.
    template <class Step>
    bool holdsReach(Step& step, int32_t reach) {
        int32_t bx = 0, by = 0;
        step.GetBorder(bx, by);
        const int32_t side = 2 * (std::max(reach, bx) + 5) + 1;
        bool edgeRead = false;
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            Image img(side, side, 163, 71);
            img.fillRandom(seed, seed % 2 ? 20000 : 30000, seed % 2 ? 45000 : 30600);
            if (seed > 2)
                for (int32_t dx : {0, 1}) img.at(img.x + side / 2 + dx, img.y + side / 2)[0] = seed > 4 ? 2000 : 62000;
            const Pixel3 base = centreOf(step, img);
            Image beyond = repainted(img, seed + 10, [&](int32_t d) { return d > reach; });
            EXPECT_EQ(centreOf(step, beyond), base) << "reads beyond its reach of " << reach;
            Image edge = repainted(img, seed + 20, [&](int32_t d) { return d == reach; });
            edgeRead = edgeRead || centreOf(step, edge) != base;
        }
        return edgeRead;
    }
};

// Every step-2 row at its defaults and with each field it reads at 0 to 10 (a radius, a preset
// row, a preset): never beyond the reach, and at the reach for at least one of these settings.
TEST_F(ModeTableTest, Step2ReadsExactlyItsReach) {
    // The rank filters replace only some pixels, so these pictures do not show how far their
    // chain of windows can reach; in the DCT modes the farthest reads act through the weight a
    // residual comes back with, a change far below one step of the result.
    const std::vector<std::string_view> boundOnly{"rank3", "medianRankBlend", "dctGuidedWide", "dctGuidedFine"};
    for (const cStep2Mode& row : kStep2Modes) {
        SCOPED_TRACE(testing::Message() << "step 2 mode " << row.number << " (" << row.name << ")");
        std::vector<std::function<void(cStep2&)>> settings{[](cStep2&) {}};
        for (auto field : row.reads)
            for (int32_t v = 0; field != nullptr && v <= 10; ++v)
                settings.push_back([=](cStep2& s) { s.*field = v; });
        bool tight = false;
        for (const auto& set : settings) {
            cStep2 step{nullptr, &host, nullptr, nullptr};
            step.mode = row.number;
            set(step);
            const int32_t reach = steps::reach::step2Reach(row.number, step);
            if (reach > 0 && !row.onCells(step)) tight = holdsReach(step, reach) || tight;
        }
        if (std::find(boundOnly.begin(), boundOnly.end(), row.name) == boundOnly.end()) {
            EXPECT_TRUE(tight) << "no setting reads as far as the row's reach";
        }
    }
}

// Changing every field a step-2 row does not list leaves the mode's result as it was.
TEST_F(ModeTableTest, Step2ReadsOnlyItsFields) {
    for (const cStep2Mode& row : kStep2Modes) {
        SCOPED_TRACE(testing::Message() << "step 2 mode " << row.number << " (" << row.name << ")");
        cStep2 step{nullptr, &host, nullptr, nullptr}, other{nullptr, &host, nullptr, nullptr};
        step.mode = other.mode = row.number;
        for (const auto& field : kStep2Rows)
            if (std::find(row.reads.begin(), row.reads.end(), field.member) == row.reads.end())
                other.*field.member = field.defaultValue + 3;
        Image img(48, 40, 163, 71);
        img.fillRandom(uint32_t(row.number), 20000, 45000);
        auto src = img.block(cRect{int16_t(img.x + 8), int16_t(img.x + 40), int16_t(img.y + 8), int16_t(img.y + 32)});
        expectSamePixels(*runStep(step, src.get()), *runStep(other, src.get()));
    }
}

// Step 1's rows (each preset of a preset row) never read beyond step1Reach.
TEST_F(ModeTableTest, Step1StaysWithinItsReach) {
    for (const cStep1Mode& row : kStep1Modes) {
        const int32_t presets = row.preset != nullptr ? int32_t(row.presets.size()) : 1;
        for (int32_t p = 0; p < presets; ++p) {
            SCOPED_TRACE(testing::Message() << "step 1 mode " << row.first << " preset " << p);
            cStep1 step{nullptr, &host, nullptr, nullptr};
            step.mode = row.first;
            if (row.preset != nullptr) step.*row.preset = p;
            const int32_t reach = steps::reach::step1Reach(row.first, step);
            if (reach > 0) holdsReach(step, reach);
        }
    }
}

}  // namespace
