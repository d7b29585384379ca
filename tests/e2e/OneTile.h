// The whole image as one tile: the chain evaluated in-process over the full image, the reference
// that a tiled run through the host must match wherever the tile margins hide every tile edge.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/FilterAction.h"
#include "kernel/PixelBlock.h"
#include "noctiva/host/Image.h"
#include "noctiva/host/Session.h"
#include "steps/ShadowChain.h"
#include "steps/Step1.h"
#include "steps/Step2.h"
#include "steps/Step3.h"
#include "steps/Step4.h"
#include "support/MallocHost.h"

namespace e2etest {

// The whole image as one tile through the kernel: the chain sees the image's edges on every side and
// no tile edge anywhere. With a selection, the selection is the tile: the host's tiles end at its
// edges too.
inline noctiva::host::Image wholeImageAsOneTile(const noctiva::host::Image& in, const std::string& text,
                                                const std::optional<noctiva::host::Selection>& selection = {}) {
    const noctiva::host::Selection area = selection.value_or(noctiva::host::Selection{0, 0, in.width, in.height});
    testsupport::MallocHost memory;
    memory.filterRect = {int16_t(area.x), int16_t(area.x + area.width), int16_t(area.y), int16_t(area.y + area.height)};
    KERNEL::initModeTables();
    std::unique_ptr<cRGB32FilterAction> action(buildShadowAction(new cStep1(nullptr, &memory, nullptr, nullptr),
                                                                 new cStep2(nullptr, &memory, nullptr, nullptr),
                                                                 new cStep3(nullptr, &memory, nullptr, nullptr),
                                                                 new cStep4(nullptr, &memory, nullptr, nullptr)));
    action->ReadParameters(text.c_str() + 4);
    const uint32_t bytes = in.depth == 16 ? 2 : 1;
    const uint16_t mode = in.depth == 16 ? KERNEL::kModeRGB16 : KERNEL::kModeRGB;
    const uint32_t rowBytes = uint32_t(in.width * in.channels) * bytes;
    std::vector<uint8_t> src(size_t(rowBytes) * size_t(in.height)), dst;
    if (bytes == 1) src = in.samples8;
    else std::memcpy(src.data(), in.samples16.data(), src.size());
    dst = src;
    const size_t corner = (size_t(area.y) * size_t(in.width) + size_t(area.x)) * size_t(in.channels) * bytes;
    auto block = [&](std::vector<uint8_t>& pixels) {
        return std::unique_ptr<KERNEL::cPixelBlock>(
            KERNEL::cPixelBlock::create(pixels.data() + corner, area.width, area.height, bytes,
                                        uint32_t(in.channels) * bytes, 0, 1, mode, rowBytes, area.x, area.y));
    };
    std::unique_ptr<KERNEL::cPixelBlock> source = block(src), destination = block(dst);
    action->Apply(source.get(), destination.get());
    action.reset();
    EXPECT_EQ(memory.liveBuffers(), 0u);
    noctiva::host::Image out = in;
    if (bytes == 1) out.samples8 = dst;
    else std::memcpy(out.samples16.data(), dst.data(), dst.size());
    return out;
}

inline size_t differingSamples(const noctiva::host::Image& a, const noctiva::host::Image& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.sampleCount(); ++i) n += a.sample(i) != b.sample(i);
    return n;
}

}  // namespace e2etest
