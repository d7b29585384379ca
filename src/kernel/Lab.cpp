#include "kernel/Lab.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "kernel/PixelBlock.h"
#include "kernel/StageTimer.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/Frame.h"

namespace {

using KERNEL::cPixel;
using KERNEL::cPixelBlock;

// Pixels a row of [x0, x1) visits when it steps by `sampling`.
int32_t stepsInRow(int32_t x0, int32_t x1, int32_t sampling) {
    if (x1 <= x0 || sampling <= 0) return 0;
    return (x1 - x0 + sampling - 1) / sampling;
}

// Samples within +-2^20 keep every product and sum of both conversions inside 32 bits
// (6 x 2^20 x 170 and 2^20 x 1365 stay below 2^31), where the arithmetic vectorises; anything
// farther out takes the 64-bit form, which gives the same results.
constexpr int32_t kNarrow = 1 << 20;

NOCTIVA_LINE_CLONES bool narrowRow(const int32_t* v, int32_t values) {
    int32_t lo = 0, hi = 0;
    for (int32_t i = 0; i < values; ++i) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    return lo > -kNarrow && hi < kNarrow;
}

struct cToLab {
    template <class I>
    static void apply(int32_t r, int32_t g, int32_t b, int32_t& L, int32_t& A, int32_t& B) {
        KERNEL::lab::toLab<I>(r, g, b, L, A, B);
    }
};

struct cToRGB {
    template <class I>
    static void apply(int32_t L, int32_t A, int32_t B, int32_t& r, int32_t& g, int32_t& b) {
        KERNEL::lab::toRGB<I>(L, A, B, r, g, b);
    }
};

template <class I, class Convert>
NOCTIVA_LINE_CLONES void convertPlain(const int32_t* in, int32_t* out, int32_t count) {
    if (in == out) {
        for (int32_t i = 0; i < count; ++i) {
            int32_t o0, o1, o2;
            Convert::template apply<I>(in[3 * i], in[3 * i + 1], in[3 * i + 2], o0, o1, o2);
            out[3 * i] = o0;
            out[3 * i + 1] = o1;
            out[3 * i + 2] = o2;
        }
    } else {
        const int32_t* __restrict src = in;
        int32_t* __restrict dst = out;
        for (int32_t i = 0; i < count; ++i)
            Convert::template apply<I>(src[3 * i], src[3 * i + 1], src[3 * i + 2], dst[3 * i], dst[3 * i + 1],
                                       dst[3 * i + 2]);
    }
}

// n packed pixels (three int32 each), in 32-bit arithmetic where every sample allows it (kKnown: the
// caller knows they all do).
template <class Convert, bool kKnown>
void plainRun(const uint8_t* from, uint8_t* to, int32_t n) {
    const int32_t* in = reinterpret_cast<const int32_t*>(from);
    int32_t* out = reinterpret_cast<int32_t*>(to);
    if (kKnown || (KERNEL::ops::fastEnabled() && narrowRow(in, 3 * n)))
        convertPlain<int32_t, Convert>(in, out, n);
    else
        convertPlain<int64_t, Convert>(in, out, n);
}

// Converts one row of `count` pixels. When both cursors run over stored pixels without repeating an
// edge, the row is a plain strided loop the compiler can vectorise; otherwise the cursors walk it.
template <class Convert>
void convertRow(cPixel s, cPixel d, int32_t count) {
    const bool packed = s.pixelStep == 12 && d.pixelStep == 12 && s.channel[1] == s.channel[0] + 4 &&
                        d.channel[1] == d.channel[0] + 4;
    if (packed && s.clampLeft == 0 && d.clampLeft == 0 && s.columnsLeft >= uint32_t(count) &&
        d.columnsLeft >= uint32_t(count)) {
        plainRun<Convert, false>(s.channel[0], d.channel[0], count);
        return;
    }
    // A row past a stored edge: both cursors repeat the same first and last stored pixels. Between
    // two blocks of one layout a repeat converts the same pixel into the same place again, so each
    // stored pixel of the row is converted once, as a plain run.
    if (KERNEL::ops::fastEnabled() && packed && s.clampLeft == d.clampLeft && s.columnsLeft == d.columnsLeft &&
        s.columnsLeft > 0 && s.channel[2] == s.channel[0] + 8 && d.channel[2] == d.channel[0] + 8) {
        const int64_t k = s.clampLeft;
        const int32_t m = count > k ? int32_t(std::min<int64_t>(count - k, s.columnsLeft)) : 1;
        const uint8_t* from = s.channel[0];
        const uint8_t* to = d.channel[0];
        const size_t bytes = size_t(m) * 12;
        if (from + bytes <= to || to + bytes <= from) {
            plainRun<Convert, false>(s.channel[0], d.channel[0], m);
            return;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        int32_t o0, o1, o2;
        Convert::template apply<int64_t>(s.s32(0), s.s32(1), s.s32(2), o0, o1, o2);
        d.s32(0) = o0;
        d.s32(1) = o1;
        d.s32(2) = o2;
        s.right();
        d.right();
    }
}

template <class Convert>
void convertBlock(cPixelBlock* src, cPixelBlock* dst, const KERNEL::cRect& walk, int32_t sampling) {
    const int32_t count = stepsInRow(walk.x0, walk.x1, sampling);
    if (count == 0 || src->data == nullptr || dst->data == nullptr) return;
    auto row = [&](int32_t y) {
        cPixel s, d;
        src->getPixel(s, src->innerRect.x0, y);
        dst->getPixel(d, dst->innerRect.x0, y);
        convertRow<Convert>(s, d, count);
    };
    // Rows are independent; on one grid, rows that clamp to one stored row stay in order.
    if (!(src->outerRect == dst->outerRect) || src->sampling != dst->sampling || !KERNEL::ops::fastEnabled()) {
        for (int32_t y = walk.y0; y < walk.y1; y += sampling) row(y);
        return;
    }
    const KERNEL::ops::cAxis ay = KERNEL::ops::yAxis(dst);
    KERNEL::ops::forEachRow(walk.y0, walk.y1, sampling, 3 * int64_t(count),
                            [&](int32_t y) { return ay.clamp(ay.rel(y, dst->sampling)); }, row);
}

}  // namespace

void cRGB2LAB::Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) {
    KERNEL::timing::cStageClock clock(KERNEL::timing::kLab);
    convertBlock<cToLab>(src, dst, src->innerRect, src->sampling);
}

void cLAB2RGB::Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) {
    KERNEL::timing::cStageClock clock(KERNEL::timing::kLabBack);
    convertBlock<cToRGB>(src, dst, dst->innerRect, dst->sampling);
}

namespace KERNEL::lab {

namespace {
// A non-empty frame whose positions are stored pixels of their own.
bool storedFrame(const cPixelBlock& b, const cRect& frame) {
    return frame.x0 < frame.x1 && frame.y0 < frame.y1 && ops::storedWithin(frame, b);
}
}  // namespace

std::unique_ptr<cPixelBlock> labOfHostSamples(cPixelBlock& host, const cRect& frame) {
    if (!storedFrame(host, frame)) return nullptr;
    KERNEL::timing::cStageClock clock(KERNEL::timing::kConvertIn);
    // A working block from the host would be copied, not converted: it takes the general way.
    if (host.mode != kModeRGB32 && isRGBFamily(host.mode)) {
        std::unique_ptr<cPixelBlock> work(host.createEmpty(kModeRGB32));
        work->lock();
        const int32_t r0 = frame.y0 - work->outerRect.y0, r1 = frame.y1 - work->outerRect.y0, n = frame.x1 - frame.x0;
        const size_t left = size_t(frame.x0 - work->outerRect.x0) * work->bytesPerPixel;
        // The host's samples (0..65535 once widened) pass the range check of every row.
        const auto toLab = [&](int32_t r) {
            if (r >= r0 && r < r1) {
                uint8_t* row = work->data + size_t(r) * work->rowBytes + left;
                plainRun<cToLab, true>(row, row, n);
            }
        };
        if (work->bytesPerPixel == 12 && host.convertRgbRowsTo(work.get(), {}, toLab)) return work;
    }
    // The block, then its Lab over the frame (each position converted once).
    std::unique_ptr<cPixelBlock> work(host.convertedTo(kModeRGB32));
    work->lock();
    const cRect core = work->innerRect;
    work->innerRect = frame;
    convertBlock<cToLab>(work.get(), work.get(), frame, 1);
    work->innerRect = core;
    return work;
}

bool toHostSamplesOfLab(cPixelBlock& lab, cPixelBlock& destination, const cRect& core) {
    if (!storedFrame(lab, core) || lab.bytesPerPixel != 12 || lab.mode == destination.mode) return false;
    KERNEL::timing::cStageClock clock(KERNEL::timing::kConvertOut);
    const int32_t width = core.width(), height = core.height();
    std::unique_ptr<cPixelBlock> from(lab.subBlock(core.x0, core.y0, width, height));
    std::unique_ptr<cPixelBlock> to(destination.subBlock(core.x0, core.y0, width, height));
    const auto toRGB = [&](int32_t r) {
        uint8_t* row = from->data + size_t(r) * from->rowBytes;
        plainRun<cToRGB, false>(row, row, width);
    };
    return from->convertRgbRowsTo(to.get(), toRGB, {});
}

bool writesWholeFrame(const KERNEL::cPipe* pipe) {
    return dynamic_cast<const cRGB2LAB*>(pipe) != nullptr || dynamic_cast<const cLAB2RGB*>(pipe) != nullptr;
}
}  // namespace KERNEL::lab
