// The passes of step 1, shared by its general path (on working copies from the host's buffers) and
// its fast path (median straight into the output, snapshots in thread scratch).
#pragma once

#include <climits>
#include <cstdint>

namespace KERNEL {
class cPixelBlock;
}
class cStep1;

namespace step1 {

struct ChromaMedian {
    int32_t radius = 0;
    bool filter = false;
    bool limited = false;
    int64_t limit = 0;
};

ChromaMedian chooseMedian(const cStep1& s);

// The median, moved to at most `limit` from the input sample. Applied to its own result it gives
// that result again, so a pixel visited twice (clamped cursors) ends the same.
// That is the median clamped to input -+ limit (at exactly limit away both give the median); it
// lies between median and input, so it fits the sample type. In T: int64_t for any samples and
// limits; int32_t while samples lie within +-2^29 and the limit is at most 2^30.
template <class T>
inline T heldChroma(T input, T median, T limit) {
    const T lo = input - limit, hi = input + limit;
    return median < lo ? lo : (median > hi ? hi : median);
}
inline int32_t limitedChroma(int64_t input, int64_t median, const ChromaMedian& cm) {
    return cm.limited ? int32_t(heldChroma<int64_t>(input, median, cm.limit)) : int32_t(median);
}

// The edge rule on L: a is next to the cell edge, b the next one inward, c across the edge. Only a
// step at the edge that the inside does not share is softened. In T: int64_t takes any samples;
// int32_t is exact while every sample lies within +-kNarrowSamples (sums of nine stay in 32 bits)
// and the thresholds are narrowed by narrowThreshold.
constexpr int32_t kNarrowSamples = 1 << 27;
// T may also be a vector of int32 lanes (GCC vectors): the flags are then lane masks.
template <class T>
struct cEdgeOutcome {
    using Flag = decltype(T{} < T{});
    T a, b;       // the new values
    Flag writeA;  // a changes (blended, or pulled toward c)
    Flag writeB;  // b changes too (blended)
};
template <class T>
inline cEdgeOutcome<T> edgeOutcome(T a, T b, T c, T soft, T hard) {
    const T dab = a > b ? a - b : b - a;
    const T dac = a > c ? a - c : c - a;
    const T dbc = b > c ? b - c : c - b;
    const auto applies = dac > dab && dbc < 5000;
    // Below soft both samples are blended, else below hard only a is pulled toward c. Weighted
    // means: each lies between the smallest and largest of a, b, c.
    const auto blend = applies && dab < soft;
    return {blend ? T((3 * a + b + 2 * c) / 6) : T((3 * a + c) / 4), T((a + 7 * b + c) / 9),
            blend || (applies && dab < hard), blend};
}
// A threshold for int32_t arithmetic: |a - b| of narrow samples stays below 2^28, so the
// comparisons do not change.
inline int32_t narrowThreshold(int64_t t) { return int32_t(t < -1 ? -1 : (t > (1 << 30) ? (1 << 30) : t)); }

// Both values come from the snapshot, and a is written before b (where a cursor is clamped both
// land on one pixel and b wins).
struct EdgeRule {
    int64_t soft;  // below this |a - b| both samples are blended
    int64_t hard;  // below this only a is pulled toward c

    void operator()(int32_t a, int32_t b, int32_t c, int32_t& outA, int32_t& outB) const {
        const cEdgeOutcome<int64_t> o = edgeOutcome<int64_t>(a, b, c, soft, hard);
        if (o.writeA) outA = int32_t(o.a);
        if (o.writeB) outB = int32_t(o.b);
    }
};

// The speck rule: the sample d (from dst) is raised to the snapshot's centre c plus a quarter of how
// far d stands above the mean of the snapshot's four neighbours, when that lies in 2001 .. 19999.
// T as for the edge rule; in int64_t the result saturates at the top (c + at most 4999).
template <class T>
inline int32_t speckOf(T n, T s, T w, T e, T c, T d) {
    const T avg = (n + s + w + e) >> 2;
    const T diff = d - avg;
    const T v = diff >= 2001 && diff <= 19999 ? c + (diff >> 2) : d;
    if constexpr (sizeof(T) > sizeof(int32_t))
        return v > INT32_MAX ? INT32_MAX : int32_t(v);
    else
        return v;
}
inline int32_t speck(int32_t n, int32_t s, int32_t w, int32_t e, int32_t c, int32_t d) {
    return speckOf<int64_t>(n, s, w, e, c, d);
}

// The grid edge smoothing and the speck pass: `snap` is a block of src's geometry used as the
// snapshot of dst between the passes (its content on entry does not matter).
void smoothGrid(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* snap, KERNEL::cPixelBlock* dst, const EdgeRule& rule);

// First cell origin of the grid loops: the coordinate less its truncated remainder by 8 (toward
// zero, so a negative coordinate starts the cells after it).
constexpr int32_t kGrid = 8;
inline int32_t cellStart(int32_t v) { return v - v % kGrid; }

}  // namespace step1
