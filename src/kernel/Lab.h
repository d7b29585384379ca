// The kernel's Lab: an integer opponent-colour transform of the 32-bit working block. L is a weighted
// mean (2R + 3G + B) / 6, a and b are half of R - B and G - B around 32767. Not CIE L*a*b*.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/Component.h"
#include "kernel/Types.h"

// RGB working block to Lab working block; walks the source's processing rectangle.
class cRGB2LAB : public KERNEL::cPipe {
public:
    void BindNode(KERNEL::__cFilterComponent__* node) override {}
    void GetBorder(int32_t& bx, int32_t& by) override {}
    void Reset() override {}
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;
};

// Lab working block back to RGB; walks the destination's processing rectangle.
class cLAB2RGB : public KERNEL::cPipe {
public:
    void BindNode(KERNEL::__cFilterComponent__* node) override {}
    void GetBorder(int32_t& bx, int32_t& by) override {}
    void Reset() override {}
    void Process(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst) override;
};

namespace KERNEL::lab {

// Whether `pipe` is one of the conversions: they write every pixel of the destination's processing
// rectangle whole, from the source's pixel at the same place, and read nothing else of it.
bool writesWholeFrame(const KERNEL::cPipe* pipe);

// The host's samples as a new working block holding cRGB2LAB's result over `frame` in place and
// RGB elsewhere: what the conversion and the Lab stage give, where every position of the frame is a
// stored pixel of its own (else null). Each row goes to Lab as it is converted, while it is in cache,
// without the range check host samples always pass.
std::unique_ptr<KERNEL::cPixelBlock> labOfHostSamples(KERNEL::cPixelBlock& host, const KERNEL::cRect& frame);

// cLAB2RGB over `core` of `lab` in place, and the core to the host's depth in `destination` (as
// copyRegion does): each row back to RGB just before it goes out, while it is in cache. False,
// having done nothing, unless the core's positions are packed working pixels of their own and the
// destination is of another RGB mode.
bool toHostSamplesOfLab(KERNEL::cPixelBlock& lab, KERNEL::cPixelBlock& destination, const KERNEL::cRect& core);

template <class I>
inline int32_t clamp16(I v) {
    return v < 0 ? 0 : v > 65535 ? 65535 : int32_t(v);
}

// The arithmetic itself, written once for every path: I is the integer type the caller's values fit
// (int64_t for the working block, which the steps may fill with anything; int32_t where the values
// are known to come from host samples, as on the fused default-chain path).
//
// The factor 170/1024 stands for 1/6; 170, not 171, so white gives 65279.
template <class I>
constexpr I labL(I r, I g, I b) {
    return ((2 * r + 3 * g + b) * 170) >> 10;
}
template <class I>
constexpr I labA(I r, I b) {
    return ((r - b) >> 1) + 32767;
}
template <class I>
constexpr I labB(I g, I b) {
    return ((g - b) >> 1) + 32767;
}
// RGB from Lab before clamping. 1365/1024 and 682/1024 stand for 4/3 and 2/3; 10922 and 54612 fold
// in the 32767 offsets of a and b.
template <class I>
constexpr void rgbFromLab(I L, I A, I B, I& r, I& g, I& b) {
    const I p = (A * 1365) >> 10;
    const I q = (A * 682) >> 10;
    r = L - 10922 + p - B;
    g = L - 10922 + B - q;
    b = L + 54612 - q - B;
}

// Products are 64-bit by default: the steps may leave Lab far outside its nominal range. I = int32_t
// is exact for samples within +-2^20.
template <class I = int64_t>
inline void toLab(int32_t r, int32_t g, int32_t b, int32_t& L, int32_t& A, int32_t& B) {
    L = clamp16(labL<I>(r, g, b));
    A = int32_t(labA<I>(r, b));
    B = int32_t(labB<I>(g, b));
}

template <class I = int64_t>
inline void toRGB(int32_t L, int32_t A, int32_t B, int32_t& r, int32_t& g, int32_t& b) {
    I r0, g0, b0;
    rgbFromLab<I>(L, A, B, r0, g0, b0);
    r = clamp16(r0);
    g = clamp16(g0);
    b = clamp16(b0);
}

// White stays below 65535 in L; the fused path relies on it.
static_assert(labL<int64_t>(65535, 65535, 65535) == 65279);

}  // namespace KERNEL::lab
