#include "steps/fast/FusedLines.h"

namespace fused {

// Input L of a Lab line's pixels [0, n).
NOCTIVA_LINE_CLONES void takeL(const int32_t* L, int32_t n, uint16_t* out) {
    for (int32_t i = 0; i < n; ++i) out[i] = uint16_t(L[i]);
}
// Input Lab (planes `plane` apart in, `outPlane` apart out) for the held mixes.
NOCTIVA_LINE_CLONES void takeLab(const int32_t* lab, size_t plane, int32_t n, uint16_t* out, size_t outPlane) {
    for (int c = 0; c < 3; ++c)
        for (int32_t i = 0; i < n; ++i) out[size_t(c) * outPlane + size_t(i)] = uint16_t(lab[size_t(c) * plane + size_t(i)]);
}

// True when the first three samples of each of n pixels (`step` samples apart) lie in 0..65535.
NOCTIVA_LINE_CLONES bool fitsUint16(const int32_t* p, int32_t step, int32_t n) {
    uint32_t high = 0;
    if (step == 3) {
        for (int32_t i = 0; i < 3 * n; ++i) high |= uint32_t(p[i]);
    } else {
        for (int32_t i = 0; i < n; ++i, p += step) high |= uint32_t(p[0]) | uint32_t(p[1]) | uint32_t(p[2]);
    }
    return high <= 0xFFFFu;
}

}  // namespace fused
