// Conversion between modes and sample sizes. One converter per pair of sample sizes (templates), so the
// inner loops carry no size test; RGB and gray families convert arithmetically, any other pair goes
// colour by colour through the host's colour conversion.
#include <algorithm>
#include <cstring>
#include <functional>

#include "kernel/Host.h"
#include "kernel/PixelBlock.h"
#include "kernel/PixelBlockDetail.h"
#include "kernel/SampleScale.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"

namespace KERNEL {

namespace {

struct Grid {
    const uint8_t* src;
    uint8_t* dst;
    size_t srcPixel, dstPixel, srcRow, dstRow;
    int32_t rows, columns;
    // Around each row's conversion (RGB to RGB only; null: nothing).
    const std::function<void(int32_t)>* before = nullptr;
    const std::function<void(int32_t)>* after = nullptr;
};

template <class T>
inline const T* at(const uint8_t* p) {
    return reinterpret_cast<const T*>(p);
}
template <class T>
inline T* at(uint8_t* p) {
    return reinterpret_cast<T*>(p);
}

template <class S, class D>
NOCTIVA_LINE_CLONES void packedRow(const S* __restrict s, D* __restrict d, int32_t n) {
    for (int32_t i = 0; i < n; ++i) d[i] = scaled<S, D>(s[i]);
}

template <class S, class D>
void rgbToRgb(const Grid& g) {
    // Tightly packed rows are one flat run of samples: the loop the compiler vectorises.
    const bool packed = g.srcPixel == 3 * sizeof(S) && g.dstPixel == 3 * sizeof(D);
    // Rows are independent: the tile conversions share them on the worker pool of the general path.
    ops::parallelItems(g.rows, 16, 3 * int64_t(g.columns), [&](int, int32_t b, int32_t e) {
      for (int32_t r = b; r < e; ++r) {
        if (g.before != nullptr) (*g.before)(r);
        const uint8_t* srow = g.src + size_t(r) * g.srcRow;
        uint8_t* drow = g.dst + size_t(r) * g.dstRow;
        if (packed) {
            packedRow<S, D>(at<S>(srow), at<D>(drow), 3 * g.columns);
        } else {
            const uint8_t* sp = srow;
            uint8_t* dp = drow;
            for (int32_t c = 0; c < g.columns; ++c, sp += g.srcPixel, dp += g.dstPixel) {
                const S* s = at<S>(sp);
                D* d = at<D>(dp);
                d[0] = scaled<S, D>(s[0]);
                d[1] = scaled<S, D>(s[1]);
                d[2] = scaled<S, D>(s[2]);
            }
        }
        if (g.after != nullptr) (*g.after)(r);
      }
    });
}

template <class S, class D>
void rgbToGray(const Grid& g) {
    const uint8_t* srow = g.src;
    uint8_t* drow = g.dst;
    for (int32_t r = 0; r < g.rows; ++r, srow += g.srcRow, drow += g.dstRow) {
        const uint8_t* sp = srow;
        uint8_t* dp = drow;
        for (int32_t c = 0; c < g.columns; ++c, sp += g.srcPixel, dp += g.dstPixel)
            *at<D>(dp) = scaled<S, D>(*at<S>(sp));
    }
}

template <class S, class D>
void grayToRgb(const Grid& g) {
    const uint8_t* srow = g.src;
    uint8_t* drow = g.dst;
    for (int32_t r = 0; r < g.rows; ++r, srow += g.srcRow, drow += g.dstRow) {
        const uint8_t* sp = srow;
        uint8_t* dp = drow;
        for (int32_t c = 0; c < g.columns; ++c, sp += g.srcPixel, dp += g.dstPixel) {
            const D v = scaled<S, D>(*at<S>(sp));
            D* d = at<D>(dp);
            d[0] = v;
            d[1] = v;
            d[2] = v;
        }
    }
}

// The host converts 8-bit components; wider samples are clamped to their maximum before the shift so
// that a 16-bit 32768 arrives as 255, not as an out-of-range 256.
template <class S, class D>
void viaHost(const Grid& g, cColorConversion& conversion, int sourceSamples, int destinationSamples) {
    int16_t* components = conversion.GetComponents();
    if (components == nullptr) return;
    constexpr int toEight = cSampleScale<S>::bits - 8;
    constexpr int fromEight = cSampleScale<D>::bits - 8;
    const uint8_t* srow = g.src;
    uint8_t* drow = g.dst;
    for (int32_t r = 0; r < g.rows; ++r, srow += g.srcRow, drow += g.dstRow) {
        const uint8_t* sp = srow;
        uint8_t* dp = drow;
        for (int32_t c = 0; c < g.columns; ++c, sp += g.srcPixel, dp += g.dstPixel) {
            const S* s = at<S>(sp);
            // Unused components are cleared so a colour table never keys on a previous colour's leftovers.
            components[0] = components[1] = components[2] = components[3] = 0;
            for (int k = 0; k < sourceSamples; ++k)
                components[k] = int16_t(std::min(uint32_t(s[k]), cSampleScale<S>::max) >> toEight);
            conversion.Convert();
            D* d = at<D>(dp);
            for (int k = 0; k < destinationSamples; ++k)
                d[k] = D(uint32_t(uint8_t(components[k])) << fromEight);
        }
    }
}

// Samples per pixel the host path reads or writes: the mode's own count, bounded by the four components
// and by what the block's pixel actually holds.
int hostSamples(const cPixelBlock& b) {
    const int32_t perMode = detail::tableBytesPerPixel(b.mode) / detail::tableBytesPerSample(b.mode);
    return std::min({perMode, 4, int32_t(b.bytesPerPixel / b.bytesPerSample)});
}

template <class S, class D>
void convertGrid(const cPixelBlock& source, cPixelBlock& destination, const Grid& g) {
    const bool rgbIn = isRGBFamily(source.mode), rgbOut = isRGBFamily(destination.mode);
    const bool grayIn = isGrayFamily(source.mode), grayOut = isGrayFamily(destination.mode);
    const auto holds = [](const cPixelBlock& b, uint32_t channels) {
        return b.bytesPerPixel >= channels * b.bytesPerSample;
    };
    if (rgbIn && (rgbOut || grayOut)) {
        if (!holds(source, 3) || !holds(destination, rgbOut ? 3 : 1)) return;
        if (rgbOut)
            rgbToRgb<S, D>(g);
        else
            rgbToGray<S, D>(g);
        return;
    }
    if (grayIn && rgbOut) {
        if (!holds(source, 1) || !holds(destination, 3)) return;
        grayToRgb<S, D>(g);
        return;
    }
    cHost* host = conversionHost();
    if (host == nullptr) return;
    const int sourceSamples = hostSamples(source), destinationSamples = hostSamples(destination);
    if (sourceSamples <= 0 || destinationSamples <= 0) return;
    cColorConversion* conversion = host->GetColorConversion(source.mode, destination.mode);
    if (conversion == nullptr) return;
    viaHost<S, D>(g, *conversion, sourceSamples, destinationSamples);
}

template <class S>
void convertFrom(const cPixelBlock& source, cPixelBlock& destination, const Grid& g) {
    switch (destination.bytesPerSample) {
        case 1: convertGrid<S, uint8_t>(source, destination, g); break;
        case 2: convertGrid<S, uint16_t>(source, destination, g); break;
        case 4: convertGrid<S, int32_t>(source, destination, g); break;
        default: break;
    }
}

}  // namespace

namespace {

void convertWith(const cPixelBlock& source, cPixelBlock* destination, const std::function<void(int32_t)>* before,
                 const std::function<void(int32_t)>* after) {
    if (destination == nullptr || !detail::canConvert(source, *destination)) return;
    if (source.data == nullptr || destination->data == nullptr) return;
    // Walks the source grid; a smaller destination bounds the walk instead of being overrun.
    const int32_t rows = std::min(source.storedRows(), destination->storedRows());
    const int32_t columns = std::min(source.storedColumns(), destination->storedColumns());
    if (rows <= 0 || columns <= 0) return;
    Grid g{source.data, destination->data, source.bytesPerPixel, destination->bytesPerPixel, source.rowBytes,
           destination->rowBytes, rows, columns};
    g.before = before;
    g.after = after;
    switch (source.bytesPerSample) {
        case 1: convertFrom<uint8_t>(source, *destination, g); break;
        case 2: convertFrom<uint16_t>(source, *destination, g); break;
        case 4: convertFrom<int32_t>(source, *destination, g); break;
        default: break;
    }
}

}  // namespace

void cPixelBlock::convertTo(cPixelBlock* destination) { convertWith(*this, destination, nullptr, nullptr); }

bool cPixelBlock::convertRgbRowsTo(cPixelBlock* destination, const std::function<void(int32_t)>& before,
                                   const std::function<void(int32_t)>& after) {
    if (destination == nullptr || !isRGBFamily(mode) || !isRGBFamily(destination->mode)) return false;
    if (bytesPerPixel < 3 * bytesPerSample || destination->bytesPerPixel < 3 * destination->bytesPerSample) return false;
    if (!detail::canConvert(*this, *destination) || data == nullptr || destination->data == nullptr) return false;
    convertWith(*this, destination, before ? &before : nullptr, after ? &after : nullptr);
    return true;
}

}  // namespace KERNEL
