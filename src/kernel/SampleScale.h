// The scale of each sample size and the one conversion between them: the block conversions and the
// fused tile path both go between the host's samples and the working block through `scaled`.
#pragma once

#include <algorithm>
#include <cstdint>

namespace KERNEL {

// Significant bits and maximum of each sample size: 8-bit 0..255, 16-bit host range 0..32768 (read
// against 32767), 32-bit working samples nominally 0..65535.
template <class T>
struct cSampleScale;
template <>
struct cSampleScale<uint8_t> {
    static constexpr uint32_t max = 255;
    static constexpr int bits = 8;
};
template <>
struct cSampleScale<uint16_t> {
    static constexpr uint32_t max = 32767;
    static constexpr int bits = 15;
};
template <>
struct cSampleScale<int32_t> {
    static constexpr uint32_t max = 65535;
    static constexpr int bits = 16;
};

// Clamp against the source maximum as unsigned (a negative working sample counts as too large), then
// shift to the destination's range.
template <class S, class D>
inline D scaled(S v) {
    const uint32_t u = std::min(uint32_t(v), cSampleScale<S>::max);
    constexpr int shift = cSampleScale<D>::bits - cSampleScale<S>::bits;
    if constexpr (shift >= 0)
        return D(u << shift);
    else
        return D(u >> -shift);
}

}  // namespace KERNEL
