// Internal to the fast median and rank range filters (HistogramFast.cpp, which prepares a job and
// shares its rows, and one file per walk beside it): the context the walks share, how a position is
// written, the vector lanes several walks use, and each walk's entry.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "kernel/ops/Clones.h"
#include "kernel/ops/fast/HistogramFast.h"

namespace KERNEL::ops::histogram {

// What a position writes: the thresholded median (one quantile); the rank range result (median,
// high, low); or, in the mask form, only the spread mask (high, low), since the mask overwrites the
// channel the result would go to.
enum class cOut { median, rank, mask };
constexpr int quantilesOf(cOut o) { return o == cOut::median ? 1 : (o == cOut::rank ? 3 : 2); }
// Calls walk.template operator()<quantilesOf(out), out>() for the output known at run time.
template <class Walk>
inline void forOutput(cOut out, const Walk& walk) {
    switch (out) {
        case cOut::median: walk.template operator()<1, cOut::median>(); return;
        case cOut::rank: walk.template operator()<3, cOut::rank>(); return;
        case cOut::mask: walk.template operator()<2, cOut::mask>(); return;
    }
}

constexpr int32_t kMaxN = 2 * kMaxRadius + 1;
constexpr int32_t kCoarse = 16;  // fine bins per coarse bin of the column histograms

// Everything the row workers share, read-only once built.
struct cContext {
    const cHistogramJob* job = nullptr;
    cOut out = cOut::median;
    int32_t ranks[3] = {1, 1, 1};  // the tracked quantiles' ranks, in the order emit reads them
    cBins bins{8};
    int32_t n = 3, r = 1;
    int32_t W = 0, H = 0, oy = 0;
    int32_t npos = 0;
    int32_t gw = 0;            // bins per plane row: the window's columns for every position, clamped
    int32_t stride = 0;        // gw plus room for two blocks of lanes past the last position (bins)
    int32_t gy0 = 0, gy1 = 0;  // stored rows the plane holds
    std::vector<int32_t> colIdx;  // plane column j -> stored column
    // Position i's sample in a source row and in a destination row, in bytes (its channel's).
    std::vector<size_t> srcAt, dstAt;
    std::vector<int32_t> ys;      // frame rows to compute (image coordinates)
    uint16_t* plane = nullptr;  // the calling thread's scratch (see planeScratch)
    // Column histograms: stored columns [cs0, cs1], each taken from plane column rep[sc - cs0].
    int32_t cs0 = 0, cs1 = -1;
    std::vector<int32_t> rep;
    std::vector<uint8_t> firstOf;  // plane column j is the first that reads its stored column
    const uint8_t* src = nullptr;
    uint32_t srcRow = 0, srcPixel = 0;
    uint8_t* dst = nullptr;
    uint32_t dstRow = 0, dstPixel = 0;
    size_t chanOffset = 0;
    bool inPlace = false;  // the receiver is the destination
    // Positions [runA, runB) read and write consecutive stored pixels of 12 bytes (0 when none).
    int32_t runA = 0, runB = 0;

    int32_t clampY(int64_t y) const { return int32_t(std::clamp<int64_t>(y - oy, 0, H - 1)); }
    bool bytes = false;  // the plane holds a byte per bin (the sorting network at 8 bits or fewer)
    template <typename T = uint16_t>
    const T* planeRow(int64_t y) const {
        return reinterpret_cast<const T*>(plane) + size_t(clampY(y) - gy0) * size_t(stride);
    }
    // The extremes' comparators that bring a column's few smallest and largest into place.
    std::vector<std::pair<uint16_t, uint16_t>> network;
};

// What writing a position needs, copied out of the context so that it stays in registers across
// the stores to the destination (which may alias anything reached through a pointer).
struct cEmit {
    const size_t* srcAt;
    const size_t* dstAt;
    size_t chanOffset;
    int32_t shift;
    int64_t limit, maskLimit;
    int32_t runA, runB;
    int32_t channel;
    explicit cEmit(const cContext& cx)
        : srcAt(cx.srcAt.data()), dstAt(cx.dstAt.data()), chanOffset(cx.chanOffset), shift(cx.bins.shift),
          limit(cx.job->limit), maskLimit(cx.job->maskLimit), runA(cx.runA), runB(cx.runB), channel(cx.job->channel) {}
};

// The row of samples a row's positions compare with their quantiles. In place, a copy (in the
// thread's `slot`) taken before the row is written: positions beyond the stored edge read the edge
// pixel that an earlier position has already written.
const uint8_t* centreRow(const cContext& cx, int64_t y, int slot);

// Writes position i of a row from the quantile bins (q[0] the median rank, then high and low).
template <cOut kOut>
inline void emit(const cEmit& em, const uint8_t* srcRow, uint8_t* dstRow, int32_t i, const int32_t* q) {
    const int32_t v = *reinterpret_cast<const int32_t*>(srcRow + em.srcAt[i]);
    uint8_t* d = dstRow + em.dstAt[i];
    if constexpr (kOut == cOut::mask) {
        // The mask goes to channel 0 whatever channel the ranks come from.
        const int32_t Hq = q[0] << em.shift, Lq = q[1] << em.shift;
        *reinterpret_cast<int32_t*>(d - em.chanOffset) = (std::llabs(int64_t(Hq) - Lq) / 256 < em.maskLimit) ? 0 : 65535;
        return;
    }
    // Without branches (bitwise, not short-circuit): on noisy data which way a position goes is
    // anyone's guess.
    const int32_t M = q[0] << em.shift;
    const int64_t diff = int64_t(v) - M;
    const bool near = (diff < em.limit) & (-diff < em.limit);  // |v - M| < limit
    if constexpr (kOut == cOut::median) {
        *reinterpret_cast<int32_t*>(d) = ((i == 0) | near) ? M : v;
    } else {
        const int32_t Hq = q[1] << em.shift, Lq = q[2] << em.shift;
        const bool outside = (v <= Lq) | (v >= Hq);
        *reinterpret_cast<int32_t*>(d) = ((i == 0) | (outside & near)) ? M : v;
    }
}

// Eight positions of a plain run at once, over 32-bit lanes (GCC and clang vectors): the same
// decisions as emit, taken where every centre sample lies within +-2^24, so that the differences
// and the limits (held to 0 .. 2^25, which decides the same there) fit 32 bits.
// The vector helpers are always inlined, so the note on passing 32-byte vectors without AVX does
// not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef int32_t cInts __attribute__((vector_size(32)));
constexpr int32_t kNarrow = 1 << 24;

// Channel C of 8 pixels of three int32.
template <int C>
inline cInts channelOf(const int32_t* p) {
    cInts a, b, c;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + 8, sizeof b);
    std::memcpy(&c, p + 16, sizeof c);
    // Lanes whose word lies in a or b first, then the rest from c.
#define NOCTIVA_FIRST(k) (C + 3 * (k) < 16 ? C + 3 * (k) : 0)
#define NOCTIVA_THEN(k) (C + 3 * (k) < 16 ? (k) : 8 + C + 3 * (k) - 16)
    const cInts ab = __builtin_shufflevector(a, b, NOCTIVA_FIRST(0), NOCTIVA_FIRST(1), NOCTIVA_FIRST(2),
                                             NOCTIVA_FIRST(3), NOCTIVA_FIRST(4), NOCTIVA_FIRST(5), NOCTIVA_FIRST(6),
                                             NOCTIVA_FIRST(7));
    return __builtin_shufflevector(ab, c, NOCTIVA_THEN(0), NOCTIVA_THEN(1), NOCTIVA_THEN(2), NOCTIVA_THEN(3),
                                   NOCTIVA_THEN(4), NOCTIVA_THEN(5), NOCTIVA_THEN(6), NOCTIVA_THEN(7));
#undef NOCTIVA_THEN
#undef NOCTIVA_FIRST
}

// Lane k of words base .. base + 7 keeps its word w = base + k, or takes v's lane (w - C) / 3 when w
// is channel C of its pixel.
#define NOCTIVA_PICK(base, k) (((base) + (k) >= C && ((base) + (k) - C) % 3 == 0) ? 8 + ((base) + (k) - C) / 3 : (k))
#define NOCTIVA_PICKS(base)                                                                                     \
    NOCTIVA_PICK(base, 0), NOCTIVA_PICK(base, 1), NOCTIVA_PICK(base, 2), NOCTIVA_PICK(base, 3),              \
        NOCTIVA_PICK(base, 4), NOCTIVA_PICK(base, 5), NOCTIVA_PICK(base, 6), NOCTIVA_PICK(base, 7)
// Channel C of 8 pixels of three int32 set to v, the other channels kept.
template <int C>
inline void setChannel(int32_t* p, const cInts& v) {
    cInts a, b, c;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + 8, sizeof b);
    std::memcpy(&c, p + 16, sizeof c);
    a = __builtin_shufflevector(a, v, NOCTIVA_PICKS(0));
    b = __builtin_shufflevector(b, v, NOCTIVA_PICKS(8));
    c = __builtin_shufflevector(c, v, NOCTIVA_PICKS(16));
    std::memcpy(p, &a, sizeof a);
    std::memcpy(p + 8, &b, sizeof b);
    std::memcpy(p + 16, &c, sizeof c);
}
#undef NOCTIVA_PICKS
#undef NOCTIVA_PICK

template <typename T>
inline cInts lanesOf(const T* q) {
    cInts v;
    for (int l = 0; l < 8; ++l) v[l] = q[l];
    return v;
}

// Positions i .. i + 7 (all past the row's first); false, having written nothing, when a centre
// sample lies outside the narrow range.
// The limits as the lanes compare with them, taken once per run (the stores to the destination
// could alias the cEmit they come from).
struct cLaneLimits {
    int32_t shift, limit, maskLimit;
    explicit cLaneLimits(const cEmit& em)
        : shift(em.shift), limit(int32_t(std::clamp<int64_t>(em.limit, 0, 2 * kNarrow))),
          maskLimit(int32_t(std::clamp<int64_t>(em.maskLimit, -1, kNarrow))) {}
};

template <cOut kOut, int C, typename T>
inline bool emit8(const cEmit& em, const cLaneLimits& ll, const uint8_t* srcRow, uint8_t* dstRow, int32_t i,
                  const T* const* q) {
    const int32_t* s = reinterpret_cast<const int32_t*>(srcRow + em.srcAt[i] - em.chanOffset);
    int32_t* d = reinterpret_cast<int32_t*>(dstRow + em.dstAt[i] - em.chanOffset);
    if constexpr (kOut == cOut::mask) {
        const cInts Hq = lanesOf(q[0]) << ll.shift, Lq = lanesOf(q[1]) << ll.shift;
        const cInts spread = Hq - Lq;  // high rank at or above low: never negative
        setChannel<0>(d, (spread / 256 < ll.maskLimit) ? cInts{} : cInts{} + 65535);
        return true;
    }
    const cInts v = channelOf<C>(s);
    // Any lane outside: the four 64-bit halves of the lane masks or-ed (fewer steps than eight lanes).
    typedef uint64_t cHalves __attribute__((vector_size(32)));
    const cHalves wide = reinterpret_cast<cHalves>((v <= -kNarrow) | (v >= kNarrow));
    if ((wide[0] | wide[1] | wide[2] | wide[3]) != 0) return false;
    const int32_t lim = ll.limit;
    const cInts M = lanesOf(q[0]) << ll.shift;
    cInts take = ((v - M) < lim) & ((M - v) < lim);
    if constexpr (kOut == cOut::rank) {
        const cInts Hq = lanesOf(q[1]) << ll.shift, Lq = lanesOf(q[2]) << ll.shift;
        take &= (v <= Lq) | (v >= Hq);
    }
    setChannel<C>(d, (take & M) | (~take & v));
    return true;
}

// Positions i0 .. i0 + count - 1 of a row, their quantile bins in q[k][i - i0].
template <cOut kOut, typename T, int C>
NOCTIVA_LINE_CLONES void emitRunOf(const cEmit& em, const uint8_t* srcRow, uint8_t* dstRow, int32_t i0, int32_t count, const T* const* q) {
    constexpr int kQ = quantilesOf(kOut);
    auto one = [&](int32_t i) {
        const int32_t k = i - i0;
        const int32_t qb[3] = {q[0][k], kQ > 1 ? q[1][k] : 0, kQ > 2 ? q[2][k] : 0};
        emit<kOut>(em, srcRow, dstRow, i, qb);
    };
    const cLaneLimits ll(em);
    const int32_t end = i0 + count;
    const int32_t va = std::max({i0, em.runA, 1}), vb = std::min(end, em.runB);
    int32_t i = i0;
    for (; i < std::min(va, end); ++i) one(i);
    auto eight = [&](int32_t at) {
        const T* qi[3] = {q[0] + (at - i0), q[kQ > 1 ? 1 : 0] + (at - i0), q[kQ > 2 ? 2 : 0] + (at - i0)};
        if (!emit8<kOut, C, T>(em, ll, srcRow, dstRow, at, qi))
            for (int32_t l = at; l < at + 8; ++l) one(l);
    };
    for (; i + 8 <= vb; i += 8) eight(i);
    // The run's last few positions as the last eight of it again: a position written twice gets the
    // same value (it reads the centre row and its quantiles only, never what was written).
    if (i < vb && vb - 8 >= va) {
        eight(vb - 8);
        i = vb;
    }
    for (; i < end; ++i) one(i);
}

template <cOut kOut, typename T>
void emitRun(const cEmit& em, const uint8_t* srcRow, uint8_t* dstRow, int32_t i0, int32_t count, const T* const* q) {
    switch (em.channel) {
        case 0: emitRunOf<kOut, T, 0>(em, srcRow, dstRow, i0, count, q); return;
        case 1: emitRunOf<kOut, T, 1>(em, srcRow, dstRow, i0, count, q); return;
        default: emitRunOf<kOut, T, 2>(em, srcRow, dstRow, i0, count, q); return;
    }
}

constexpr int32_t kMaxLanes = 32;  // byte lanes of a 32-byte vector
constexpr int32_t kNetworkSize = 64;

// Batcher's odd-even merge sort of P places, built at compile time, so that a sort of P vectors
// unrolls onto registers.
template <int P>
struct cBatcherSort {
    std::pair<int, int> pairs[P * P] = {};
    int count = 0;
    constexpr void merge(int lo, int n, int r) {
        const int step = r * 2;
        if (step < n) {
            merge(lo, n, step);
            merge(lo + r, n, step);
            for (int i = lo + r; i + r < lo + n; i += step) pairs[count++] = {i, i + r};
        } else {
            pairs[count++] = {lo, lo + r};
        }
    }
    constexpr void sort(int lo, int n) {
        if (n <= 1) return;
        sort(lo, n / 2);
        sort(lo + n / 2, n / 2);
        merge(lo, n, 1);
    }
    constexpr cBatcherSort() { sort(0, P); }
};

template <int P, typename V>
inline void sortInRegisters(V* v) {
    static constexpr cBatcherSort<P> kNet{};
#pragma GCC unroll 64
    for (int c = 0; c < kNet.count; ++c) {
        const V x = v[kNet.pairs[c].first], z = v[kNet.pairs[c].second];
        v[kNet.pairs[c].first] = x < z ? x : z;
        v[kNet.pairs[c].second] = x < z ? z : x;
    }
}

// Columns of up to this many places (a power of two) sort in registers.
constexpr int32_t kSmallColumn = 8;

// 32 bytes of counts in lanes of T, and the same lanes read as signed.
template <typename T>
struct cCountLanes;
template <>
struct cCountLanes<uint8_t> {
    typedef uint8_t V __attribute__((vector_size(32)));
    typedef int8_t S __attribute__((vector_size(32)));
};
template <>
struct cCountLanes<uint16_t> {
    typedef uint16_t V __attribute__((vector_size(32)));
    typedef int16_t S __attribute__((vector_size(32)));
};
template <>
struct cCountLanes<uint32_t> {
    typedef uint32_t V __attribute__((vector_size(32)));
    typedef int32_t S __attribute__((vector_size(32)));
};

typedef uint8_t cBytes __attribute__((vector_size(32)));
typedef int8_t cSignedBytes __attribute__((vector_size(32)));
constexpr int32_t kRampHalf = 512;
// kRampHalf zero bytes, then kRampHalf of 0xFF: the 32 bytes at kRamp.b + kRampHalf - v + 32 k are
// 0xFF (-1) exactly in the lanes of vector k whose bin is at or above v.
struct cRamp {
    alignas(64) uint8_t b[2 * kRampHalf];
    constexpr cRamp() : b{} {
        for (int32_t i = kRampHalf; i < 2 * kRampHalf; ++i) b[i] = 0xFF;
    }
};
constexpr cRamp kRamp;

inline cBytes loadBytes(const uint8_t* p) {
    cBytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeBytes(uint8_t* p, const cBytes& v) { std::memcpy(p, &v, sizeof v); }

// Sum of the lanes when it is at most 255: every partial sum is then below 256 as well, so the four
// 64-bit words add without a carry from one byte into the next.
inline int32_t byteSum(const cBytes& v) {
    typedef uint64_t cWords __attribute__((vector_size(32)));
    const cWords w = reinterpret_cast<const cWords&>(v);
    const uint64_t s = w[0] + w[1] + w[2] + w[3];
    return int32_t((s * 0x0101010101010101ull) >> 56);
}

// Which lane of the byte counts each bin (at most 256) takes, as the ramp a sample of the bin adds
// (rampOf), and the bin each lane stands for (binAt). Either lane k on bin lo + k, or each bin the
// stretch holds at its place among them: a few colours with their noise leave most bins between
// them empty, and an empty bin never holds a quantile, so the places order the samples as the bins
// do and fewer lanes cover them.
struct cBinLanes {
    std::array<const uint8_t*, 256> rampOf{};
    std::array<uint8_t, 256> binAt{};

    static cBinLanes from(int32_t lo) {
        cBinLanes lanes;
        for (int32_t k = 0; k < 256; ++k) {
            // Bins below lo are never read: their ramps stay inside the table all the same.
            lanes.rampOf[size_t(k)] = kRamp.b + kRampHalf + lo - k;
            lanes.binAt[size_t(k)] = uint8_t(lo + k);
        }
        return lanes;
    }
};

// Row y after prevY: false when its columns' counts must be counted afresh; else each column's
// sample that leaves and the one that enters (both null where they are one stored row).
inline bool slideDown(const cContext& cx, int64_t y, int64_t prevY, const uint16_t*& out, const uint16_t*& in) {
    out = in = nullptr;
    if (y != prevY + 1) return false;
    out = cx.planeRow(prevY - cx.r);
    in = cx.planeRow(y + cx.r);
    if (out == in) out = in = nullptr;
    return true;
}

// The mask form's ranks near the window's ends (HistogramExtremes.cpp).
constexpr int32_t kExtremeMaxK = 8;
constexpr int32_t kExtremeLevels = 4;  // groups of 1, 2, 4, 8 columns: windows up to 15 wide
constexpr int32_t kExtremeMaxRadius = 7;
// 3 x 3: the pruned network is smaller.
constexpr int32_t kExtremeMinRadius = 2;

// How far a rank lies from its nearer end of a window of `count` samples (1 = the end itself).
inline int32_t extremeDepth(int32_t rank, int32_t count) { return std::min(rank, count - rank + 1); }

// The walks: each computes rows [b, e) of cx.ys.
void slideRowsFor(const cContext& cx, int32_t b, int32_t e);
void sortRowsFor(const cContext& cx, int32_t b, int32_t e);
// The sorting network's comparators that bring places ranks[0 .. kQ) of `count` into place.
std::vector<std::pair<uint8_t, uint8_t>> selectionNetwork(int32_t count, const int32_t* ranks, int kQ);
// kC channels (one or two) side by side.
template <int kC>
void segmentRowsFor(const cContext* cx, int32_t b, int32_t e);
void countRowsFor(const cContext& cx, int32_t b, int32_t e);
// Medians over the byte counts of `lanes`, `vectors` (1 .. 4) of them; W: the window's lanes.
template <typename W>
void countRowsIn(const cContext& cx, int32_t b, int32_t e, const cBinLanes& lanes, int vectors);
// The lowest and highest bin that rows [b, e) of cx.ys read.
void bandBins(const cContext& cx, int32_t b, int32_t e, uint16_t& lo, uint16_t& hi);
void extremeRowsFor(const cContext& cx, int32_t b, int32_t e);
// The lists' length: the depth of the deepest quantile, rounded up.
int32_t extremeLength(const cContext& cx);
void medianRowsFor(const cContext& cx, int32_t b, int32_t e);

}  // namespace KERNEL::ops::histogram
