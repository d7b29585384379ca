#include "kernel/ops/HistogramFast.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"

#if NOCTIVA_HAVE_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace KERNEL::ops {
namespace {

// What a position writes: the thresholded median (one quantile); the rank range result (median,
// high, low); or, in the mask form, only the spread mask (high, low), since the mask overwrites the
// channel the result would go to.
enum class cOut { median, rank, mask };
constexpr int quantilesOf(cOut o) { return o == cOut::median ? 1 : (o == cOut::rank ? 3 : 2); }

constexpr int32_t kMaxN = 2 * kMaxRadius + 1;
constexpr int32_t kCoarse = 16;  // fine bins per coarse bin of the column histograms

bool overlaps(const cPixelBlock* a, const cPixelBlock* b) {
    const uint8_t* a0 = a->data;
    const uint8_t* a1 = a0 + size_t(a->storedRows()) * a->rowBytes;
    const uint8_t* b0 = b->data;
    const uint8_t* b1 = b0 + size_t(b->storedRows()) * b->rowBytes;
    return a0 < b1 && b0 < a1;
}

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
thread_local std::vector<uint8_t> tCentreRows[2];
const uint8_t* centreRow(const cContext& cx, int64_t y, int slot) {
    const uint8_t* row = cx.src + size_t(cx.clampY(y)) * cx.srcRow;
    if (!cx.inPlace) return row;
    tCentreRows[slot].assign(row, row + cx.srcRow);
    return tCentreRows[slot].data();
}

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

// One row's sliding window: its histogram, quantiles and lines.
template <int kQ>
struct cSlideLane {
    int32_t hist[512];
    cQuantile q[kQ];
    std::array<const uint16_t*, kMaxN> rows{};
    const uint8_t* srcRow = nullptr;
    uint8_t* dstRow = nullptr;

};

// kL lanes' windows move one position right: the column at `out` leaves, the one at `out + n`
// enters. The lanes go row by row side by side (independent updates the processor overlaps), and
// the counts move in locals: through the members, every histogram store would reload them. A
// lane's quantiles move together in one vector (a true compare is -1).
typedef int32_t cQuantiles __attribute__((vector_size(16)));
template <int kL, int kQ>
inline void slideLanes(cSlideLane<kQ>* lanes, int32_t n, int32_t out) {
    static_assert(kQ <= 4);
    cQuantiles cum[kL] = {}, bin[kL] = {};
    for (int l = 0; l < kL; ++l)
        for (int j = 0; j < kQ; ++j) cum[l][j] = lanes[l].q[j].cum, bin[l][j] = lanes[l].q[j].bin;
    for (int32_t k = 0; k < n; ++k)
        for (int l = 0; l < kL; ++l) {
            const uint16_t* row = lanes[l].rows[size_t(k)];
            const int32_t bo = row[out], bi = row[out + n];
            --lanes[l].hist[bo];
            ++lanes[l].hist[bi];
            cum[l] += (bin[l] >= bo) - (bin[l] >= bi);
        }
    for (int l = 0; l < kL; ++l)
        for (int j = 0; j < kQ; ++j) lanes[l].q[j].cum = cum[l][j];
}

// Rows [b, e) of cx.ys by sliding one histogram along each row (2n bins per position). Two
// neighbouring rows slide side by side: their histogram updates are independent, which the
// processor overlaps (smooth data sends most updates of one row to the same few bins in turn).
template <int kQ, cOut kOut>
void slideRows(const cContext& cx, int32_t b, int32_t e) {
    const cEmit em(cx);
    const int32_t n = cx.n, nb = cx.bins.count;
    int32_t first[512];  // the histogram of the row's first window, slid down from the previous row
    cSlideLane<kQ> lanes[2];
    int64_t prevY = INT64_MIN;
    auto startRow = [&](cSlideLane<kQ>& lane, int64_t y) {
        for (int32_t k = 0; k < n; ++k) lane.rows[size_t(k)] = cx.planeRow(y - cx.r + k);
        if (y == prevY + 1) {
            const uint16_t* out = cx.planeRow(prevY - cx.r);
            const uint16_t* in = cx.planeRow(y + cx.r);
            if (out != in)
                for (int32_t j = 0; j < n; ++j) {
                    --first[out[j]];
                    ++first[in[j]];
                }
        } else {
            std::memset(first, 0, sizeof(int32_t) * size_t(nb));
            for (int32_t k = 0; k < n; ++k)
                for (int32_t j = 0; j < n; ++j) ++first[lane.rows[size_t(k)][j]];
        }
        prevY = y;
        std::memcpy(lane.hist, first, sizeof(int32_t) * size_t(nb));
        for (int k = 0; k < kQ; ++k) lane.q[k].rank = cx.ranks[k];
        for (auto& qq : lane.q) qq.start(lane.hist);
        lane.srcRow = centreRow(cx, y, int(&lane - lanes));
        lane.dstRow = cx.dst + size_t(cx.clampY(y)) * cx.dstRow;
    };
    auto emitAt = [&](cSlideLane<kQ>& lane, int32_t i) {
        int32_t qb[3] = {0, 0, 0};
        for (int k = 0; k < kQ; ++k) {
            if (i > 0) lane.q[k].settle(lane.hist);
            qb[k] = lane.q[k].bin;
        }
        emit<kOut>(em, lane.srcRow, lane.dstRow, i, qb);
    };
    for (int32_t idx = b; idx < e;) {
        const int64_t y = cx.ys[size_t(idx)];
        // Rows that share a stored row write it in their order: only distinct rows go side by side.
        const bool pair = idx + 1 < e && cx.ys[size_t(idx + 1)] == y + 1;
        startRow(lanes[0], y);
        if (pair) startRow(lanes[1], y + 1);
        emitAt(lanes[0], 0);
        if (pair) emitAt(lanes[1], 0);
        for (int32_t i = 1; i < cx.npos; ++i) {
            if (pair) {
                slideLanes<2>(lanes, n, i - 1);
                emitAt(lanes[0], i);
                emitAt(lanes[1], i);
            } else {
                slideLanes<1>(lanes, n, i - 1);
                emitAt(lanes[0], i);
            }
        }
        idx += pair ? 2 : 1;
    }
}

// Small windows: all n * n bins of 32 (or 16) neighbouring positions at once through a sorting
// network (Batcher's odd-even merges, the padding larger than any bin). The k-th smallest bin is the
// smallest bin whose cumulative count reaches k.
constexpr int32_t kMaxLanes = 32;  // byte lanes of a 32-byte vector
constexpr int32_t kNetworkSize = 64;

constexpr void mergeNetwork(int32_t lo, int32_t n, int32_t r, std::vector<std::pair<uint8_t, uint8_t>>& out) {
    const int32_t step = r * 2;
    if (step < n) {
        mergeNetwork(lo, n, step, out);
        mergeNetwork(lo + r, n, step, out);
        for (int32_t i = lo + r; i + r < lo + n; i += step) out.emplace_back(uint8_t(i), uint8_t(i + r));
    } else {
        out.emplace_back(uint8_t(lo), uint8_t(lo + r));
    }
}
void sortNetwork(int32_t lo, int32_t n, std::vector<std::pair<uint8_t, uint8_t>>& out) {
    if (n <= 1) return;
    sortNetwork(lo, n / 2, out);
    sortNetwork(lo + n / 2, n / 2, out);
    mergeNetwork(lo, n, 1, out);
}

std::vector<std::pair<uint8_t, uint8_t>> selectionNetwork(int32_t count, const int32_t* ranks, int kQ) {
    int32_t size = 1;
    while (size < count) size *= 2;
    std::vector<std::pair<uint8_t, uint8_t>> all, kept;
    sortNetwork(0, size, all);
    bool needed[kNetworkSize] = {};
    for (int k = 0; k < kQ; ++k) needed[ranks[k] - 1] = true;
    for (size_t i = all.size(); i-- > 0;) {
        const auto [a, b] = all[i];
        if (a >= count && b >= count) continue;  // two paddings: already in order
        if (!needed[a] && !needed[b]) continue;
        needed[a] = needed[b] = true;
        kept.push_back(all[i]);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// The merge of n sorted columns (column c's t-th smallest at c * n + t): neighbouring lists merged
// pairwise (Batcher's odd-even merge, each list padded to a power of two above every bin) until one
// is left. Its comparators, in order, sort the whole window; the k-th smallest ends at order[k].
// Unpruned (for 5 x 5, 107 comparators against 92 pruned to three ranks): built at compile time and
// run in registers it serves every rank, and it costs less than a pruned list walked through memory.
struct cMergeTree {
    std::vector<std::pair<uint8_t, uint8_t>> comparators;
    std::vector<int32_t> order;
};
constexpr cMergeTree mergeTree(int32_t n) {
    std::vector<std::vector<int32_t>> lists(static_cast<size_t>(n));
    for (int32_t c = 0; c < n; ++c)
        for (int32_t t = 0; t < n; ++t) lists[size_t(c)].push_back(c * n + t);
    cMergeTree tree;
    while (lists.size() > 1) {
        std::vector<std::vector<int32_t>> next;
        for (size_t i = 0; i + 1 < lists.size(); i += 2) {
            size_t half = 1;
            while (half < std::max(lists[i].size(), lists[i + 1].size())) half *= 2;
            std::vector<int32_t> slot(2 * half, -1);  // -1: padding
            std::copy(lists[i].begin(), lists[i].end(), slot.begin());
            std::copy(lists[i + 1].begin(), lists[i + 1].end(), slot.begin() + ptrdiff_t(half));
            std::vector<std::pair<uint8_t, uint8_t>> merge;
            mergeNetwork(0, int32_t(2 * half), 1, merge);
            for (const auto& [a, b] : merge) {
                if (slot[a] < 0 && slot[b] >= 0)
                    std::swap(slot[a], slot[b]);  // the padding, above everything, moves up
                else if (slot[a] >= 0 && slot[b] >= 0)
                    tree.comparators.emplace_back(uint8_t(slot[a]), uint8_t(slot[b]));
            }
            next.emplace_back();
            for (int32_t s : slot)
                if (s >= 0) next.back().push_back(s);
        }
        if (lists.size() % 2 != 0) next.push_back(lists.back());
        lists = std::move(next);
    }
    tree.order = lists[0];
    return tree;
}

// The tree of N columns as constants, so that its comparators unroll onto registers.
template <int32_t N>
struct cStaticTree {
    static constexpr size_t kCount = mergeTree(N).comparators.size();
    std::array<std::pair<uint8_t, uint8_t>, kCount> comparators{};
    std::array<int32_t, size_t(N * N)> order{};
    constexpr cStaticTree() {
        const cMergeTree t = mergeTree(N);
        for (size_t i = 0; i < kCount; ++i) comparators[i] = t.comparators[i];
        for (size_t i = 0; i < order.size(); ++i) order[i] = t.order[i];
    }
};
template <int32_t N>
inline constexpr cStaticTree<N> kStaticTree{};

// Whether comparator i is the first to touch its places (bit 0: the first place, bit 1: the second).
template <int32_t N>
constexpr std::array<uint8_t, cStaticTree<N>::kCount> firstTouches() {
    std::array<uint8_t, cStaticTree<N>::kCount> first{};
    std::array<bool, size_t(N * N)> seen{};
    for (size_t i = 0; i < first.size(); ++i) {
        const auto [a, b] = kStaticTree<N>.comparators[i];
        first[i] = uint8_t((seen[a] ? 0 : 1) | (seen[b] ? 0 : 2));
        seen[a] = seen[b] = true;
    }
    return first;
}
template <int32_t N>
inline constexpr auto kFirstTouch = firstTouches<N>();

template <int32_t N>
constexpr bool everyPlaceTouched() {
    std::array<bool, size_t(N * N)> seen{};
    for (const auto& [a, b] : kStaticTree<N>.comparators) seen[a] = seen[b] = true;
    for (bool s : seen)
        if (!s) return false;
    return true;
}

// Calls f.template operator()<C>() for C = Base .. Base + Count - 1 in order, unrolled. Folds of at
// most 128 terms: clang refuses a fold expression of more than 256 (7 x 7's tree has 278).
template <size_t Base, class F, size_t... I>
__attribute__((always_inline)) inline void unrollFrom(const F& f, std::index_sequence<I...>) {
    (f.template operator()<Base + I>(), ...);
}
template <size_t Count, size_t Base = 0, class F>
__attribute__((always_inline)) inline void unroll(const F& f) {
    constexpr size_t kFold = 128;
    if constexpr (Count > kFold) {
        unrollFrom<Base>(f, std::make_index_sequence<kFold>{});
        unroll<Count - kFold, Base + kFold>(f);
    } else {
        unrollFrom<Base>(f, std::make_index_sequence<Count>{});
    }
}

// Each place is loaded (load(place)) just before its first comparator, so that fewer values wait in
// registers. Always inlined: a call would leave the caller's AVX2 clone for code built without AVX2.
template <int32_t N, typename V, class Load>
__attribute__((always_inline)) inline void mergeInRegisters(V* v, const Load& load) {
    constexpr const auto& net = kStaticTree<N>.comparators;
    static_assert(everyPlaceTouched<N>(), "a place no comparator touches would never be loaded");
    auto exchange = [&]<size_t C>() __attribute__((always_inline)) {
        constexpr int a = net[C].first, b = net[C].second;
        if constexpr ((kFirstTouch<N>[C] & 1) != 0) v[a] = load(a);
        if constexpr ((kFirstTouch<N>[C] & 2) != 0) v[b] = load(b);
        const V x = v[a], z = v[b];
        v[a] = x < z ? x : z;
        v[b] = x < z ? z : x;
    };
    unroll<cStaticTree<N>::kCount>(exchange);
}

// 32 bytes of bins: 32 lanes of bytes when the bins fit them (8 bits or fewer), else 16 lanes of
// 16 bits; the compiler keeps a comparator on one vector register (GCC and clang vectors).
constexpr size_t kLaneVectorBytes = 32;
template <typename T>
struct cLaneVector;
template <>
struct cLaneVector<uint8_t> {
    typedef uint8_t V __attribute__((vector_size(kLaneVectorBytes)));
};
template <>
struct cLaneVector<uint16_t> {
    typedef uint16_t V __attribute__((vector_size(kLaneVectorBytes)));
};
template <typename T>
using cLanes = typename cLaneVector<T>::V;
template <typename T>
constexpr int32_t kLanesOf = int32_t(kLaneVectorBytes / sizeof(T));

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

// Sorted columns of the sorting network's rows, per thread.
thread_local std::vector<uint8_t> tSortedColumns;

// Windows of N x N (N at most 7, so a column sorts in registers).
template <int kQ, cOut kOut, typename T, int32_t N>
NOCTIVA_LINE_CLONES void sortRows(const cContext& cx, int32_t b, int32_t e) {
    using V = cLanes<T>;
    constexpr int32_t kL = kLanesOf<T>;
    constexpr int32_t kColumn = N <= kSmallColumn / 2 ? kSmallColumn / 2 : kSmallColumn;
    static_assert(N <= kSmallColumn);
    const cEmit em(cx);
    int32_t at[3];
    for (int k = 0; k < kQ; ++k) at[k] = kStaticTree<N>.order[size_t(cx.ranks[k] - 1)];
    // Column c of the window is plane column i + c: its N samples sorted, a row of the scratch per
    // place, sorted once for the N positions that read it.
    std::array<const T*, N> rows{};
    const size_t sortedBytes = size_t(N) * size_t(cx.stride) * sizeof(T);
    if (tSortedColumns.size() < sortedBytes) tSortedColumns.resize(sortedBytes);
    T* const sorted = reinterpret_cast<T*>(tSortedColumns.data());
    // The wanted ranks of two blocks of lanes, lane by lane.
    T q[3][2 * kL];
    for (int32_t idx = b; idx < e; ++idx) {
        const int64_t y = cx.ys[size_t(idx)];
        for (int32_t k = 0; k < N; ++k) rows[size_t(k)] = cx.template planeRow<T>(y - cx.r + k);
        for (int32_t j0 = 0; j0 < cx.gw; j0 += kL) {
            V w[kColumn];
            for (int32_t t = 0; t < kColumn; ++t)
                if (t < N)
                    std::memcpy(&w[t], rows[size_t(t)] + j0, sizeof(V));
                else
                    w[t] = V{} + T(~T(0));  // padding above every bin
            sortInRegisters<kColumn>(w);
            for (int32_t t = 0; t < N; ++t) std::memcpy(sorted + size_t(t) * size_t(cx.stride) + j0, &w[t], sizeof(V));
        }
        for (int32_t t = 0; t < N; ++t) rows[size_t(t)] = sorted + size_t(t) * size_t(cx.stride);
        const uint8_t* srcRow = centreRow(cx, y, 0);
        uint8_t* dstRow = cx.dst + size_t(cx.clampY(y)) * cx.dstRow;
        for (int32_t i0 = 0; i0 < cx.npos; i0 += 2 * kL) {
            for (int32_t half = 0; half < 2; ++half) {
                V v[N * N];
                const int32_t at0 = i0 + half * kL;
                mergeInRegisters<N>(v, [&](int place) __attribute__((always_inline)) {
                    V x;
                    std::memcpy(&x, rows[size_t(place % N)] + at0 + place / N, sizeof(V));
                    return x;
                });
                for (int k = 0; k < kQ; ++k) std::memcpy(q[k] + half * kL, &v[at[k]], sizeof(V));
            }
            const T* qs[3] = {q[0], q[1], q[2]};
            emitRun<kOut, T>(em, srcRow, dstRow, i0, std::min(2 * kL, cx.npos - i0), qs);
        }
    }
}

// The sorting network's windows: 3 x 3 to 7 x 7 on bytes, to 5 x 5 on 16-bit bins.
template <int kQ, cOut kOut>
void sortRowsOf(const cContext& cx, int32_t b, int32_t e) {
    if (cx.bytes) {
        cx.n == 3 ? sortRows<kQ, kOut, uint8_t, 3>(cx, b, e)
                  : (cx.n == 5 ? sortRows<kQ, kOut, uint8_t, 5>(cx, b, e) : sortRows<kQ, kOut, uint8_t, 7>(cx, b, e));
        return;
    }
    cx.n == 3 ? sortRows<kQ, kOut, uint16_t, 3>(cx, b, e) : sortRows<kQ, kOut, uint16_t, 5>(cx, b, e);
}

// Segments of kCoarse fine bins as one vector (16 lanes of 16-bit counts; GCC and clang vectors).
typedef uint16_t cSeg __attribute__((vector_size(2 * kCoarse)));
typedef int16_t cSegS __attribute__((vector_size(2 * kCoarse)));
// Bins are counted kSegShift up, so that neutral chroma (bin 127 of 256) lies inside a segment
// rather than on the edge between two, where its median would cross segments all the time.
constexpr int32_t kSegShift = kCoarse / 2;
constexpr int32_t kMaxSegBins = 512 + kCoarse;

inline cSeg loadSeg(const uint16_t* p) {
    cSeg v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sum of the lanes as a signed 16-bit value (the callers' sums lie within +-32 * n).
inline int32_t laneSum(const cSeg& lanes) {  // by reference: a 32-byte vector by value changes ABI between clones
    cSeg v = lanes;
    v += __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    v += __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3);
    v += __builtin_shufflevector(v, v, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1);
    v += __builtin_shufflevector(v, v, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0);
    return int16_t(v[0]);
}

constexpr uint16_t kOnesThenZeros[2 * kCoarse] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                                  0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
// Lanes whose index is below `count` (all ones), the others zero.
inline cSeg lanesBelow(int32_t count) { return loadSeg(kOnesThenZeros + kCoarse - std::clamp(count, 0, kCoarse)); }
// The same for a count known to lie in 0 .. kCoarse.
inline cSeg lanesBelowIn(uint32_t count) { return loadSeg(kOnesThenZeros + kCoarse - count); }

// A segment of the window's counts: 16-bit while the window's n * n samples fit, else 32-bit. The
// columns' counts (at most n) and their differences always fit 16 bits.
template <typename Count>
struct cWindowSeg;
template <>
struct cWindowSeg<uint16_t> {
    using V = cSeg;
    static V widen(const cSeg& d) { return d; }
};
template <>
struct cWindowSeg<int32_t> {
    typedef int32_t V __attribute__((vector_size(4 * kCoarse)));
    static V widen(const cSeg& d) { return __builtin_convertvector((cSegS)d, V); }
};
template <typename V, typename Count>
inline V loadWindow(const Count* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V, typename Count>
inline void storeWindow(Count* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// One channel's walk over rows with a histogram per stored column (16-bit counts; the window's
// counts in 16 bits up to kSegmentMaxRadius, in 32 bits beyond). Every quantile is tracked as in the general walk, a bin and the count at or
// below it; that count moves by the entering column's count at or below the bin less the leaving
// one's, read from their coarse bins below the bin's segment and their fine bins in it. The window's
// fine bins are kept only for the segments a quantile visits, brought up to date when it arrives.
// A position waits on the previous one's quantile, so two channels walk side by side to overlap.
template <int kQ, cOut kOut, int32_t nv, typename Count>
struct cSegmentWalk {
    using Seg = cWindowSeg<Count>;
    using V = typename Seg::V;
    static constexpr int32_t kStale = INT32_MIN;
    const cContext& cx;
    const cEmit em;
    const int32_t n, nb, nc, fineOff, stride, cols;
    uint16_t* hist;
    std::vector<const uint16_t*> colPtr;
    int32_t rank[3];
    int32_t bin[3] = {0, 0, 0}, cum[3] = {0, 0, 0};
    int32_t synced[kMaxSegBins / kCoarse];
    V Kc[nv];
    alignas(64) Count K[kMaxSegBins];
    const uint8_t* srcRow = nullptr;
    uint8_t* dstRow = nullptr;
    int64_t prevY = INT64_MIN;

    // Coarse bins are only ever summed below a segment, so the top one is never read: its lane may
    // lie past the vectors that are added up (it is still stored, in a lane of its own).
    cSegmentWalk(const cContext& c, std::vector<uint16_t>& scratch)
        : cx(c), em(c), n(c.n), nb(c.bins.count + kCoarse), nc(nb / kCoarse),
          fineOff((nc + kCoarse - 1) / kCoarse * kCoarse), stride(fineOff + nb), cols(c.cs1 - c.cs0 + 1),
          colPtr(size_t(c.gw)), rank{c.ranks[0], c.ranks[1], c.ranks[2]} {
        const size_t size = size_t(cols) * size_t(stride);
        if (scratch.size() < size) scratch.resize(size);
        hist = scratch.data();
        for (int32_t j = 0; j < cx.gw; ++j)
            colPtr[size_t(j)] = hist + size_t(cx.colIdx[size_t(j)] - cx.cs0) * size_t(stride);
    }

    // Fine bins of segment c made right for the window at position i (inlined, so each clone of the
    // walk keeps its own vector width).
    __attribute__((always_inline)) void sync(int32_t c, int32_t i) {
        const int32_t last = synced[c];
        const size_t off = size_t(fineOff + c * kCoarse);
        V seg = loadWindow<V>(K + c * kCoarse);
        if (last == kStale || 2 * int64_t(i - last) > n) {
            // Summed in a fresh 16-bit vector (a sum into the window's own, which lives in memory,
            // waits on itself at each add); past 16-bit windows a column holds at most n of a bin,
            // so 32767 / n columns fit before one widening.
            const int32_t chunk = std::is_same_v<Count, uint16_t> ? n : std::max<int32_t>(1, 32767 / n);
            seg = V{};
            for (int32_t j0 = i; j0 < i + n; j0 += chunk) {
                cSeg part{};
                for (int32_t j = j0, e = std::min(i + n, j0 + chunk); j < e; ++j) part += loadSeg(colPtr[size_t(j)] + off);
                seg += Seg::widen(part);
            }
        } else {
            for (int32_t p = last + 1; p <= i; ++p)
                seg += Seg::widen(loadSeg(colPtr[size_t(p - 1 + n)] + off) - loadSeg(colPtr[size_t(p - 1)] + off));
        }
        storeWindow(K + c * kCoarse, seg);
        synced[c] = i;
    }

    void emitAt(int32_t i) {
        int32_t qb[3] = {0, 0, 0};
        for (int k = 0; k < kQ; ++k) qb[k] = bin[k] - kSegShift;
        emit<kOut>(em, srcRow, dstRow, i, qb);
    }

    // Column histograms moved (or counted) to row y, the first window's quantiles, its position 0.
    void startRow(int64_t y) {
        if (y == prevY + 1) {
            const uint16_t* out = cx.planeRow(prevY - cx.r);
            const uint16_t* in = cx.planeRow(y + cx.r);
            if (out != in)
                for (int32_t c = 0; c < cols; ++c) {
                    const int32_t j = cx.rep[size_t(c)];
                    const int32_t bo = out[j] + kSegShift, bi = in[j] + kSegShift;
                    uint16_t* h = hist + size_t(c) * size_t(stride);
                    --h[fineOff + bo];
                    ++h[fineOff + bi];
                    --h[bo / kCoarse];
                    ++h[bi / kCoarse];
                }
        } else {
            std::memset(hist, 0, sizeof(uint16_t) * size_t(cols) * size_t(stride));
            for (int32_t k = 0; k < n; ++k) {
                const uint16_t* row = cx.planeRow(y - cx.r + k);
                for (int32_t c = 0; c < cols; ++c) {
                    const int32_t b = row[cx.rep[size_t(c)]] + kSegShift;
                    uint16_t* h = hist + size_t(c) * size_t(stride);
                    ++h[fineOff + b];
                    ++h[b / kCoarse];
                }
            }
        }
        prevY = y;
        for (int32_t v = 0; v < nv; ++v) {
            Kc[v] = V{};
            for (int32_t j = 0; j < n; ++j) Kc[v] += Seg::widen(loadSeg(colPtr[size_t(j)] + v * kCoarse));
        }
        for (int32_t c = 0; c < nc; ++c) synced[c] = kStale;
        srcRow = centreRow(cx, y, 0);
        dstRow = cx.dst + size_t(cx.clampY(y)) * cx.dstRow;
        for (int k = 0; k < kQ; ++k) {
            int32_t below = 0, c = 0;
            while (c < nc - 1 && below + Kc[c / kCoarse][c % kCoarse] < rank[k]) below += Kc[c / kCoarse][c % kCoarse], ++c;
            sync(c, 0);
            int32_t m = c * kCoarse;
            below += K[m];
            while (below < rank[k]) below += K[++m];
            bin[k] = m;
            cum[k] = below;
        }
        emitAt(0);
    }

    // Position i > 0 of the row.
    __attribute__((always_inline)) void step(int32_t i) {
        const uint16_t* in = colPtr[size_t(i - 1 + n)];
        const uint16_t* out = colPtr[size_t(i - 1)];
        // The window's coarse bins are needed only for a row's first window: not kept up here.
        cSeg dc[nv];
        for (int32_t v = 0; v < nv; ++v) dc[v] = loadSeg(in + v * kCoarse) - loadSeg(out + v * kCoarse);
        for (int k = 0; k < kQ; ++k) {
            int32_t m = bin[k];
            // Bins are never negative: unsigned division and remainder are plain shifts and masks.
            const int32_t c = int32_t(uint32_t(m) / kCoarse);
            const size_t off = size_t(fineOff + c * kCoarse);
            const cSeg df = loadSeg(in + off) - loadSeg(out + off);
            // Counts of the two columns at or below m: coarse bins below its segment, fine bins up to it.
            cSeg part = df & lanesBelowIn(uint32_t(m) % kCoarse + 1);
            // One coarse vector holds every segment below c (c < nc <= kCoarse + 1).
            if constexpr (nv == 1)
                part += dc[0] & lanesBelowIn(uint32_t(c));
            else
                for (int32_t v = 0; v < nv; ++v) part += dc[v] & lanesBelow(c - v * kCoarse);
            int32_t s = cum[k] + laneSum(part);
            if (synced[c] == i - 1) {
                storeWindow(K + c * kCoarse, loadWindow<V>(K + c * kCoarse) + Seg::widen(df));
                synced[c] = i;
            } else if (synced[c] != i) {
                sync(c, i);
            }
            while (s < rank[k]) {
                ++m;
                if (uint32_t(m) % kCoarse == 0 && synced[uint32_t(m) / kCoarse] != i) sync(int32_t(uint32_t(m) / kCoarse), i);
                s += K[m];
            }
            while (s - K[m] >= rank[k]) {
                s -= K[m];
                --m;
                if (uint32_t(m) % kCoarse == kCoarse - 1 && synced[uint32_t(m) / kCoarse] != i)
                    sync(int32_t(uint32_t(m) / kCoarse), i);
            }
            bin[k] = m;
            cum[k] = s;
        }
        emitAt(i);
    }
};

thread_local std::vector<uint16_t> tSegmentScratch[2];

// Rows [b, e) of the contexts' common rows, kC channels (one or two) side by side.
template <int kQ, cOut kOut, int32_t nv, typename Count, int kC>
NOCTIVA_LINE_CLONES void segmentRows(const cContext* cx, int32_t b, int32_t e) {
    std::optional<cSegmentWalk<kQ, kOut, nv, Count>> w[kC];
    for (int ch = 0; ch < kC; ++ch) w[ch].emplace(cx[ch], tSegmentScratch[ch]);
    const int32_t npos = cx[0].npos;
    for (int32_t idx = b; idx < e; ++idx) {
        const int64_t y = cx[0].ys[size_t(idx)];
        for (int ch = 0; ch < kC; ++ch) w[ch]->startRow(y);
        for (int32_t i = 1; i < npos; ++i)
            for (int ch = 0; ch < kC; ++ch) w[ch]->step(i);
    }
}

template <typename Count, int kC>
void segmentRowsOf(const cContext* cx, int32_t b, int32_t e) {
    // Coarse vectors: every coarse bin but the top one (see cSegmentWalk).
    const bool two = cx[0].bins.count / kCoarse > kCoarse;
    switch (cx[0].out) {
        case cOut::median:
            two ? segmentRows<1, cOut::median, 2, Count, kC>(cx, b, e)
                : segmentRows<1, cOut::median, 1, Count, kC>(cx, b, e);
            return;
        case cOut::rank:
            two ? segmentRows<3, cOut::rank, 2, Count, kC>(cx, b, e) : segmentRows<3, cOut::rank, 1, Count, kC>(cx, b, e);
            return;
        case cOut::mask:
            two ? segmentRows<2, cOut::mask, 2, Count, kC>(cx, b, e) : segmentRows<2, cOut::mask, 1, Count, kC>(cx, b, e);
            return;
    }
}

template <int kC>
void segmentRowsFor(const cContext* cx, int32_t b, int32_t e) {
    if (cx[0].r <= kSegmentMaxRadius)
        segmentRowsOf<uint16_t, kC>(cx, b, e);
    else
        segmentRowsOf<int32_t, kC>(cx, b, e);
}

// Byte counts: a window of up to 255 samples ((2r + 1)^2 for r <= kByteCountRadius) over at most
// 256 bins. Every stored column keeps, per bin, how many of its n window samples lie at or below
// that bin (a cumulative column histogram, 32 bins to a vector); moving down a row adds the ramp
// of the entering sample and takes away the leaving one's. A window's cumulative counts are the sum
// of its n columns', slid by the entering column less the leaving one, and a quantile is the number
// of bins whose count is still below its rank. So a position costs the same vector operations at
// any radius and for any content, with no branch on the data.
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

// The sums of up to three byte vectors' lanes (each sum at most 255) in one go, the k-th in bits
// 16 k up: one sum of absolute differences per vector where the processor has it, instead of a
// word extraction and a multiply each. Not inlined into code built for processors without AVX2,
// which call it only where the processor has it.
bool haveLaneSumsAvx2() {
    // Only where the line kernels have an AVX2 clone to inline it into: elsewhere it would be a call
    // per position.
#if NOCTIVA_HAVE_AVX2_KERNELS && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

#if NOCTIVA_HAVE_AVX2_KERNELS
template <int kQ>
__attribute__((target("avx2"))) inline uint64_t laneSumsAvx2(const cBytes* v) {
    static_assert(kQ >= 1 && kQ <= 3);
    const __m256i zero = _mm256_setzero_si256();
    __m256i s = _mm256_sad_epu8(reinterpret_cast<const __m256i&>(v[0]), zero);
    if constexpr (kQ > 1)
        s = _mm256_add_epi64(s, _mm256_slli_epi64(_mm256_sad_epu8(reinterpret_cast<const __m256i&>(v[1]), zero), 16));
    if constexpr (kQ > 2)
        s = _mm256_add_epi64(s, _mm256_slli_epi64(_mm256_sad_epu8(reinterpret_cast<const __m256i&>(v[2]), zero), 32));
    __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
    return uint64_t(_mm_cvtsi128_si64(h));
}
#endif

// The same sums, each by itself.
template <int kQ>
inline uint64_t laneSums(const cBytes* v, bool avx2) {
#if NOCTIVA_HAVE_AVX2_KERNELS
    if (avx2) return laneSumsAvx2<kQ>(v);
#endif
    (void)avx2;
    uint64_t s = 0;
    for (int k = 0; k < kQ; ++k) s |= uint64_t(byteSum(v[k])) << (16 * k);
    return s;
}

thread_local std::vector<uint8_t> tCountScratch;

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

// Rows [b, e) of cx.ys with byte counts over kNV vectors of lanes (every bin the rows read has a
// lane among them). A bin below the first lane's has a count of 0 and lies below every rank (ranks
// are at least 1), so a quantile is the bin of the number of lanes below it.
// W: the window's lanes, bytes up to 255 samples, 16 bits beyond (the columns' counts stay bytes).
template <int kQ, cOut kOut, int kNV, typename W = uint8_t>
NOCTIVA_LINE_CLONES void countRows(const cContext& cx, int32_t b, int32_t e, const cBinLanes& lanes) {
    constexpr size_t kColBytes = size_t(kNV) * sizeof(cBytes);
    const uint8_t* const* const rampOf = lanes.rampOf.data();
    const uint8_t* const binAt = lanes.binAt.data();
    const cEmit em(cx);
    const int32_t n = cx.n, cols = cx.cs1 - cx.cs0 + 1;
    if (tCountScratch.size() < size_t(cols) * kColBytes) tCountScratch.resize(size_t(cols) * kColBytes);
    uint8_t* const counts = tCountScratch.data();
    const int32_t* colIdx = cx.colIdx.data();
    const uint8_t* firstOf = cx.firstOf.data();
    // Locals: the stores to the counts (bytes) could alias anything read through the context.
    const int32_t cs0 = cx.cs0, npos = cx.npos;
    const bool avx2 = haveLaneSumsAvx2();
    // Each plane column's counts, as a byte offset, so that a position finds its two columns in one
    // load each.
    thread_local std::vector<uint32_t> tColumnAt;
    tColumnAt.resize(size_t(cx.gw));
    for (int32_t j = 0; j < cx.gw; ++j) tColumnAt[size_t(j)] = uint32_t(colIdx[j] - cs0) * uint32_t(kColBytes);
    const uint32_t* columnAt = tColumnAt.data();
    auto column = [&](int32_t j) { return counts + columnAt[j]; };
    // The window's counts are kept 128 up, so that read as signed bytes they compare with the ranks
    // (also 128 down) in one signed compare (counts and ranks lie in 0 .. 255).
    cSignedBytes rank[kQ];
    for (int k = 0; k < kQ; ++k) rank[k] = cSignedBytes{} + int8_t(cx.ranks[k] - 128);
    // 16-bit windows: two vectors of lanes per vector of bins, kept 32768 up likewise.
    constexpr int kWV = kNV * int(sizeof(W));
    using WV = typename cCountLanes<W>::V;
    using WS = typename cCountLanes<W>::S;
    WS wideRank[kQ] = {};
    if constexpr (sizeof(W) == 2)
        for (int k = 0; k < kQ; ++k) wideRank[k] = WS{} + int16_t(cx.ranks[k] - 32768);
    std::vector<uint8_t> bins(static_cast<size_t>(kQ) * static_cast<size_t>(cx.npos));
    uint8_t* q[3];
    for (int k = 0; k < 3; ++k) q[k] = bins.data() + size_t(std::min(k, kQ - 1)) * size_t(cx.npos);
    const uint8_t* const qs[3] = {q[0], q[1], q[2]};
    int64_t prevY = INT64_MIN;
    for (int32_t idx = b; idx < e; ++idx) {
        const int64_t y = cx.ys[size_t(idx)];
        const uint16_t* out = nullptr;
        const uint16_t* in = nullptr;
        if (!slideDown(cx, y, prevY, out, in)) {
            std::memset(counts, 0, size_t(cols) * kColBytes);
            for (int32_t k = 0; k < n; ++k) {
                const uint16_t* row = cx.planeRow(y - cx.r + k);
                for (int32_t c = 0; c < cols; ++c) {
                    uint8_t* h = counts + size_t(c) * kColBytes;
                    const uint8_t* add = rampOf[row[cx.rep[size_t(c)]]];
                    for (int v = 0; v < kNV; ++v) storeBytes(h + 32 * v, loadBytes(h + 32 * v) - loadBytes(add + 32 * v));
                }
            }
        }
        prevY = y;
        // Column j's counts, moved down to this row when the row first reaches its stored column.
        auto enter = [&](int32_t j) {
            uint8_t* h = column(j);
            if (in != nullptr && firstOf[j]) {
                const uint8_t* add = rampOf[in[j]];
                const uint8_t* drop = rampOf[out[j]];
                for (int v = 0; v < kNV; ++v)
                    storeBytes(h + 32 * v, loadBytes(h + 32 * v) - loadBytes(add + 32 * v) + loadBytes(drop + 32 * v));
            }
            return static_cast<const uint8_t*>(h);
        };
        WV window[kWV];
        for (int v = 0; v < kWV; ++v) window[v] = WV{} + W(1u << (8 * sizeof(W) - 1));
        // Adds the byte counts at `add` and takes away those at `drop` (null: none).
        auto slide = [&](const uint8_t* add, const uint8_t* drop) __attribute__((always_inline)) {
            for (int v = 0; v < kNV; ++v) {
                const cBytes d = loadBytes(add + 32 * v) - (drop != nullptr ? loadBytes(drop + 32 * v) : cBytes{});
                if constexpr (sizeof(W) == 1) {
                    window[v] += d;
                } else {
                    // Differences of two counts of at most n <= 127, widened with their sign in
                    // place: the low bytes of the byte pairs to one vector, the high ones to the
                    // other (a count of lanes below a rank does not mind which lane holds a bin).
                    const WS pairs = reinterpret_cast<WS>(d);
                    window[2 * v] += reinterpret_cast<WV>(WS(pairs << 8) >> 8);
                    window[2 * v + 1] += reinterpret_cast<WV>(pairs >> 8);
                }
            }
        };
        for (int32_t j = 0; j < n; ++j) slide(enter(j), nullptr);
        // The row's quantile bins, written out once the row is done.
        auto quantilesAt = [&](int32_t i) __attribute__((always_inline)) {
            cBytes below[kQ] = {};
            for (int k = 0; k < kQ; ++k) {
                // Ranks lie in 1 .. n * n and the top bin's count is n * n, so at most 255 bins lie
                // below a rank.
                if constexpr (sizeof(W) == 1) {
                    for (int v = 0; v < kNV; ++v)
                        below[k] -= reinterpret_cast<cBytes>(reinterpret_cast<cSignedBytes>(window[v]) < rank[k]);
                } else {
                    // Two bytes per lane below: a stretch fills at most 128 lanes and its top one
                    // never lies below a rank, so at most 127 lanes add up to 254.
                    for (int v = 0; v < kWV; ++v)
                        below[k] += reinterpret_cast<cBytes>(reinterpret_cast<WS>(window[v]) < wideRank[k]) & uint8_t(1);
                }
            }
            const uint64_t sums = laneSums<kQ>(below, avx2);
            for (int k = 0; k < kQ; ++k)
                q[k][i] = binAt[((sums >> (16 * k)) & 0xFFFF) / sizeof(W)];
        };
        quantilesAt(0);
        for (int32_t i = 1; i < npos; ++i) {
            slide(enter(i - 1 + n), column(i - 1));
            quantilesAt(i);
        }
        emitRun<kOut, uint8_t>(em, centreRow(cx, y, 0), cx.dst + size_t(cx.clampY(y)) * cx.dstRow, 0, npos, qs);
    }
}

template <int kNV>
void countRowsOf(const cContext& cx, int32_t b, int32_t e, int32_t lo) {
    const cBinLanes lanes = cBinLanes::from(lo);
    switch (cx.out) {
        case cOut::median: countRows<1, cOut::median, kNV>(cx, b, e, lanes); return;
        case cOut::rank: countRows<3, cOut::rank, kNV>(cx, b, e, lanes); return;
        case cOut::mask: countRows<2, cOut::mask, kNV>(cx, b, e, lanes); return;
    }
}

// Photographs' chroma fills a few dozen of the 256 bins in a tile: counting only the bins the rows
// read takes a quarter of the vectors or fewer.
NOCTIVA_LINE_CLONES void lineBins(const uint16_t* __restrict row, int32_t count, uint16_t& lo, uint16_t& hi) {
    uint16_t l = lo, h = hi;
    for (int32_t j = 0; j < count; ++j) {
        l = std::min(l, row[j]);
        h = std::max(h, row[j]);
    }
    lo = l;
    hi = h;
}

// The lowest and highest bin that rows [b, e) of cx.ys read.
void bandBins(const cContext& cx, int32_t b, int32_t e, uint16_t& lo, uint16_t& hi) {
    int64_t y0 = cx.ys[size_t(b)], y1 = y0;
    for (int32_t idx = b; idx < e; ++idx) {
        y0 = std::min<int64_t>(y0, cx.ys[size_t(idx)]);
        y1 = std::max<int64_t>(y1, cx.ys[size_t(idx)]);
    }
    lo = uint16_t(cx.bins.count - 1);
    hi = 0;
    for (int64_t y = y0 - cx.r; y <= y1 + cx.r; ++y) lineBins(cx.planeRow(y), cx.gw, lo, hi);
}

void countRowsOver(const cContext& cx, int32_t b, int32_t e, int32_t lo, int32_t vectors) {
    switch (vectors) {
        case 1: countRowsOf<1>(cx, b, e, lo); return;
        case 2: countRowsOf<2>(cx, b, e, lo); return;
        case 3: countRowsOf<3>(cx, b, e, lo); return;
        case 4: countRowsOf<4>(cx, b, e, lo); return;
        case 5: countRowsOf<5>(cx, b, e, lo); return;
        case 6: countRowsOf<6>(cx, b, e, lo); return;
        case 7: countRowsOf<7>(cx, b, e, lo); return;
        default: countRowsOf<8>(cx, b, e, lo); return;
    }
}

// A tile's rows in stretches of about kCountRows (the bins a stretch reads span fewer vectors than
// the whole tile's), a stretch running on into the next while that one's bins fit its vectors
// (each fresh stretch counts its n rows again).
constexpr int32_t kCountRows = 32;

void countRowsFor(const cContext& cx, int32_t b, int32_t e) {
    const int32_t parts = std::max(1, (e - b + kCountRows - 1) / kCountRows);
    auto partEnd = [&](int32_t p) { return b + int32_t(int64_t(e - b) * (p + 1) / parts); };
    int32_t start = b;
    for (int32_t p = 0; p < parts; ++p) {
        int32_t end = partEnd(p);
        uint16_t lo = 0, hi = 0;
        bandBins(cx, start, end, lo, hi);
        // Bins past the top one would have the whole window's count: never below a rank. As many
        // vectors as the span fills.
        const int32_t vectors = (int32_t(hi) - int32_t(lo) + 32) / 32;
        while (p + 1 < parts) {
            uint16_t nextLo = 0, nextHi = 0;
            bandBins(cx, end, partEnd(p + 1), nextLo, nextHi);
            if (nextLo < lo || int32_t(nextHi) >= int32_t(lo) + 32 * vectors) break;
            end = partEnd(++p);
        }
        countRowsOver(cx, start, end, lo, vectors);
        start = end;
    }
}

// Ranks near either end of the window (the texture mask's spread: the 6th smallest and the 5th
// largest of 49 in the layered smoothing). The k-th smallest of a window lies among the k smallest
// of each of its columns, and the k smallest of two neighbouring groups of columns are a merge of
// theirs: so each plane column's k smallest are sorted once per row, groups of 2, 4 and 8 columns
// merged once per row from the groups below, and each position merges the few groups its n columns
// make (7 = 4 + 2 + 1) down to its k-th. A rank near the top is the same on complemented bins.
// Byte lanes, 32 columns to a vector; no branch on the data.
constexpr int32_t kExtremeMaxK = 8;
constexpr int32_t kExtremeLevels = 4;  // groups of 1, 2, 4, 8 columns: windows up to 15 wide
constexpr int32_t kExtremeMaxRadius = 7;
// 3 x 3: the pruned network is smaller.
constexpr int32_t kExtremeMinRadius = 2;

// How far a rank lies from its nearer end of a window of `count` samples (1 = the end itself).
inline int32_t extremeDepth(int32_t rank, int32_t count) { return std::min(rank, count - rank + 1); }

inline cBytes minBytes(const cBytes& a, const cBytes& b) { return a < b ? a : b; }
inline cBytes maxBytes(const cBytes& a, const cBytes& b) { return a < b ? b : a; }

// The m-th smallest (0-based) of the union of two sorted lists, each at least m + 1 long: the
// smallest over every way of taking m + 1 elements from the fronts of the two of the largest taken.
// Unrolled for m known at compile time, so that the lists stay in registers.
template <int K>
__attribute__((always_inline)) inline cBytes mergedAt(const cBytes* a, const cBytes* b, int m) {
    cBytes best = minBytes(a[m], b[m]);
#pragma GCC unroll 8
    for (int i = 1; i <= m; ++i) best = minBytes(best, maxBytes(a[i - 1], b[m - i]));
    return best;
}
// The same for an m known only at run time (0 .. K - 1): one unrolled form per m.
template <int K>
__attribute__((always_inline)) inline cBytes mergedAtAny(const cBytes* a, const cBytes* b, int m) {
    static_assert(K <= 8);
    switch (m) {
        case 0: return mergedAt<K>(a, b, 0);
        case 1: return mergedAt<K>(a, b, 1);
        case 2: return mergedAt<K>(a, b, std::min(2, K - 1));
        case 3: return mergedAt<K>(a, b, std::min(3, K - 1));
        case 4: return mergedAt<K>(a, b, std::min(4, K - 1));
        case 5: return mergedAt<K>(a, b, std::min(5, K - 1));
        case 6: return mergedAt<K>(a, b, std::min(6, K - 1));
        default: return mergedAt<K>(a, b, K - 1);
    }
}
template <int K>
__attribute__((always_inline)) inline cBytes placeAny(const cBytes* a, int m) {
    cBytes v = a[0];
#pragma GCC unroll 8
    for (int i = 1; i < K; ++i) v = i == m ? a[i] : v;
    return v;
}

thread_local std::vector<uint8_t> tExtremeScratch;


// Rows [b, e) of cx.ys; every quantile's depth is at most K (cx.network sorts a column's K smallest).
template <int kQ, cOut kOut, int K>
NOCTIVA_LINE_CLONES void extremeRows(const cContext& cx, int32_t b, int32_t e) {
    constexpr int32_t kL = 32;
    const cEmit em(cx);
    const int32_t n = cx.n, count = n * n;
    int32_t top = 0;  // the largest group: 2^top columns
    while ((2 << top) <= n) ++top;
    // One row of bytes per level, per sorted place, per quantile; every row a whole number of
    // vectors past the plane's columns and the largest group's reach.
    const size_t rowLen = size_t((cx.gw + kL - 1) / kL * kL + 2 * kL);
    const size_t lists = size_t(kQ) * kExtremeLevels * K;
    const size_t qLen = size_t((cx.npos + kL - 1) / kL * kL);
    if (tExtremeScratch.size() < lists * rowLen + qLen * kQ) tExtremeScratch.resize(lists * rowLen + qLen * kQ);
    uint8_t* const base = tExtremeScratch.data();
    auto list = [&](int q, int level, int m) { return base + ((size_t(q) * kExtremeLevels + size_t(level)) * K + size_t(m)) * rowLen; };
    uint8_t* q[3];
    for (int k = 0; k < 3; ++k) q[k] = base + lists * rowLen + size_t(std::min(k, kQ - 1)) * qLen;
    const uint8_t* const qs[3] = {q[0], q[1], q[2]};
    bool fromTop[kQ];
    int32_t depth[kQ];
    for (int k = 0; k < kQ; ++k) {
        fromTop[k] = cx.ranks[k] > count - cx.ranks[k] + 1;
        depth[k] = extremeDepth(cx.ranks[k], count);
    }
    int32_t size = 1;
    while (size < n) size *= 2;
    std::array<const uint8_t*, kMaxN> rows{};
    cBytes v[kNetworkSize];
    // Padding above every bin: the network's comparators run low index to high, so it stays there.
    const cBytes ones = cBytes{} + uint8_t(0xFF);
    for (int32_t t = n; t < size; ++t) v[t] = ones;
    for (int32_t idx = b; idx < e; ++idx) {
        const int64_t y = cx.ys[size_t(idx)];
        for (int32_t k = 0; k < n; ++k) rows[size_t(k)] = cx.planeRow<uint8_t>(y - cx.r + k);
        // Each column sorted at both ends (one network for every quantile): its K smallest, or its
        // K largest complemented (smallest first), past the column's n samples the padding.
        for (int32_t j0 = 0; j0 < cx.gw; j0 += kL) {
            // Windows of 5 and 7 rows: the whole padded column sorted in registers, its places
            // known at compile time (an index known only at run time would keep it in memory).
            auto inRegisters = [&]<int32_t N>() __attribute__((always_inline)) {
                cBytes w[kSmallColumn];
#pragma GCC unroll 8
                for (int32_t t = 0; t < kSmallColumn; ++t) w[t] = t < N ? loadBytes(rows[size_t(t)] + j0) : ones;
                sortInRegisters<kSmallColumn>(w);
                for (int k = 0; k < kQ; ++k)
#pragma GCC unroll 8
                    for (int m = 0; m < K; ++m)
                        storeBytes(list(k, 0, m) + j0,
                                   m >= N ? ones : (fromTop[k] ? ~w[std::max(N - 1 - m, 0)] : w[m]));
            };
            if (n == 5) {
                inRegisters.template operator()<5>();
                continue;
            }
            if (n == 7) {
                inRegisters.template operator()<7>();
                continue;
            }
            for (int32_t t = 0; t < n; ++t) v[t] = loadBytes(rows[size_t(t)] + j0);
            for (const auto& [i1, i2] : cx.network) {
                const cBytes x = v[i1], z = v[i2];
                v[i1] = minBytes(x, z);
                v[i2] = maxBytes(x, z);
            }
            for (int k = 0; k < kQ; ++k)
                for (int m = 0; m < K; ++m)
                    storeBytes(list(k, 0, m) + j0, m >= n ? ones : (fromTop[k] ? ~v[n - 1 - m] : v[m]));
        }
        for (int k = 0; k < kQ; ++k) {
            const cBytes flip = fromTop[k] ? ones : cBytes{};
            // Groups of 2^l columns from two neighbouring groups of 2^(l - 1).
            for (int32_t l = 1; l <= top; ++l) {
                const int32_t half = 1 << (l - 1);
                for (int32_t j0 = 0; j0 <= cx.gw - (1 << l); j0 += kL) {
                    cBytes a[K], c[K];
                    for (int m = 0; m < K; ++m) {
                        a[m] = loadBytes(list(k, l - 1, m) + j0);
                        c[m] = loadBytes(list(k, l - 1, m) + j0 + half);
                    }
                    // Each merged place straight to its list: through an array they go by the stack.
#pragma GCC unroll 8
                    for (int m = 0; m < K; ++m) storeBytes(list(k, l, m) + j0, mergedAt<K>(a, c, m));
                }
            }
            // Each position: its n columns as groups from the largest down, merged, the k-th taken.
            const int32_t want = depth[k] - 1;
            for (int32_t i0 = 0; i0 < cx.npos; i0 += kL) {
                cBytes acc[K], part[K];
                int32_t off = 1 << top;
#pragma GCC unroll 8
                for (int m = 0; m < K; ++m) acc[m] = loadBytes(list(k, top, m) + i0);
                cBytes kth = placeAny<K>(acc, want);  // n a power of two: the largest group alone
                for (int32_t l = top - 1; l >= 0; --l) {
                    if (((n >> l) & 1) == 0) continue;
#pragma GCC unroll 8
                    for (int m = 0; m < K; ++m) part[m] = loadBytes(list(k, l, m) + i0 + off);
                    off += 1 << l;
                    if (off == n) {
                        kth = mergedAtAny<K>(acc, part, want);
                        break;
                    }
                    cBytes merged[K];
#pragma GCC unroll 8
                    for (int m = 0; m < K; ++m) merged[m] = mergedAt<K>(acc, part, m);
#pragma GCC unroll 8
                    for (int m = 0; m < K; ++m) acc[m] = merged[m];
                }
                storeBytes(q[k] + i0, kth ^ flip);  // q's rows run on to a whole vector
            }
        }
        emitRun<kOut, uint8_t>(em, centreRow(cx, y, 0), cx.dst + size_t(cx.clampY(y)) * cx.dstRow, 0, cx.npos, qs);
    }
}

template <int K>
void extremeRowsOf(const cContext& cx, int32_t b, int32_t e) {
    switch (cx.out) {
        case cOut::median: extremeRows<1, cOut::median, K>(cx, b, e); return;
        case cOut::rank: extremeRows<3, cOut::rank, K>(cx, b, e); return;
        case cOut::mask: extremeRows<2, cOut::mask, K>(cx, b, e); return;
    }
}

// The lists' length: the depth of the deepest quantile, rounded up.
int32_t extremeLength(const cContext& cx) {
    int32_t k = 1;
    for (int i = 0; i < quantilesOf(cx.out); ++i) k = std::max(k, extremeDepth(cx.ranks[i], cx.n * cx.n));
    return k <= 2 ? 2 : (k <= 4 ? 4 : (k <= 6 ? 6 : 8));
}

void extremeRowsFor(const cContext& cx, int32_t b, int32_t e) {
    const int32_t k = extremeLength(cx);
    if (k <= 2)
        extremeRowsOf<2>(cx, b, e);
    else if (k <= 4)
        extremeRowsOf<4>(cx, b, e);
    else if (k <= 6)
        extremeRowsOf<6>(cx, b, e);
    else
        extremeRowsOf<8>(cx, b, e);
}

// Medians over 9 bits or fewer at any radius: counts at or below each bin, found through coarse
// ones. Every stored column keeps, for its n window samples, per vector of L bins (32 bytes of
// lanes) the count at or below each bin from the vector's first bin on (fine counts), and per
// vector the count at or below its last bin from bin 0 on (coarse counts). Moving down a row, the
// sample that leaves and the one that enters change one fine vector each and the coarse counts:
// the same few vector operations for any samples. The window's coarse counts slide by the
// entering column less the leaving one; the coarse counts still below a rank number the vector
// that holds the quantile, and only that vector of the window is brought to the position (slid on
// from where it was last used, or summed from its n columns). The quantile is that vector's first
// bin plus its lanes whose count, added to the coarse count below the vector, is still below the
// rank. So a position costs a fixed number of vector operations at any radius and for any spread
// of the samples; the lanes (8, 16 or 32 bits) are the narrowest that hold n * n samples.
template <typename T>
constexpr int32_t kGuideLanes = int32_t(32 / sizeof(T));
// Bins are counted half a vector up, so that neutral chroma (bin 127 of 256) lies inside a vector
// rather than on the edge between two, where its quantile would change vectors all the time.
template <typename T>
constexpr int32_t kGuideUp = kGuideLanes<T> / 2;
// Vectors for 512 bins at the narrowest vector (8 lanes).
constexpr int32_t kGuideMaxVectors = (512 + 4 + 7) / 8;

// kGuideRamp zeros, then as many all-ones lanes: the L lanes from b + kGuideRamp - v on are all
// ones (-1) exactly where their index is at or above v (v up to kGuideRamp).
constexpr int32_t kGuideRamp = 96;
template <typename T>
struct cGuideRamp {
    alignas(64) T b[2 * kGuideRamp];
    constexpr cGuideRamp() : b{} {
        for (int32_t i = kGuideRamp; i < 2 * kGuideRamp; ++i) b[i] = T(~T(0));
    }
};
template <typename T>
constexpr cGuideRamp<T> kGuideRamps{};

template <typename T>
inline typename cCountLanes<T>::V loadLanes(const T* p) {
    typename cCountLanes<T>::V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void storeLanes(T* p, const typename cCountLanes<T>::V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Lanes of w below the rank, where the lanes below it come first (counts at or below rising bins);
// both are kept with their top bit flipped, so a signed compare orders them as unsigned counts.
template <typename T>
inline int32_t leadingUnder(const typename cCountLanes<T>::V& w, const typename cCountLanes<T>::S& rank) {
    using S = typename cCountLanes<T>::S;
    const S below = reinterpret_cast<S>(w) < rank;
#if defined(__x86_64__) || defined(__i386__)
    typedef char cHalf __attribute__((vector_size(16)));
    cHalf lo, hi;
    std::memcpy(&lo, &below, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const char*>(&below) + sizeof lo, sizeof hi);
    const uint32_t bits = uint32_t(__builtin_ia32_pmovmskb128(lo)) | (uint32_t(__builtin_ia32_pmovmskb128(hi)) << 16);
    // A coarse vector may lie wholly below the rank: bit 32 then stops the count at every lane.
    return __builtin_ctzll(uint64_t(~bits) | (uint64_t(1) << 32)) / int32_t(sizeof(T));
#else
    return byteSum(reinterpret_cast<cBytes>(below) & uint8_t(1)) / int32_t(sizeof(T));
#endif
}

// x in every lane, through a 32-bit broadcast (a byte splat is otherwise built lane by lane).
template <typename T>
inline typename cCountLanes<T>::S splatSigned(T x) {
    typedef uint32_t cWords __attribute__((vector_size(32)));
    const uint32_t word = sizeof(T) == 1 ? uint32_t(x) * 0x01010101u : (sizeof(T) == 2 ? uint32_t(x) * 0x00010001u : uint32_t(x));
    return reinterpret_cast<typename cCountLanes<T>::S>(cWords{} + word);
}

// Lane i of x moved to lane i + k, zeros below.
template <typename V, int kL, int kShift, int... I>
inline V lanesUp(const V& x, std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(x, V{}, (I >= kShift ? I - kShift : kL + I)...);
}
// Running sums of the lanes.
template <typename V, int kL>
inline V prefixLanes(V x) {
    using Seq = std::make_integer_sequence<int, kL>;
    x += lanesUp<V, kL, 1>(x, Seq{});
    x += lanesUp<V, kL, 2>(x, Seq{});
    x += lanesUp<V, kL, 4>(x, Seq{});
    if constexpr (kL > 8) x += lanesUp<V, kL, 8>(x, Seq{});
    if constexpr (kL > 16) x += lanesUp<V, kL, 16>(x, Seq{});
    return x;
}

template <typename T>
std::vector<T>& guideScratch() {
    thread_local std::vector<T> s;
    return s;
}
thread_local std::vector<uint16_t> tGuideBins;

// seen[bin] set for every bin rows [b, e) of cx.ys read: each stored row and column once (past the
// edges a wide window reads the edge's copies).
void markHeldBins(const cContext& cx, int32_t b, int32_t e, uint8_t* __restrict seen) {
    const int32_t cols = cx.cs1 - cx.cs0 + 1;
    // Plane columns from the last copy of the first stored column to the first of the last.
    const int32_t j0 = cols > 1 ? cx.rep[1] - 1 : 0, j1 = cx.rep[size_t(cols - 1)];
    const int32_t g0 = cx.clampY(int64_t(cx.ys[size_t(b)]) - cx.r), g1 = cx.clampY(int64_t(cx.ys[size_t(e - 1)]) + cx.r);
    for (int32_t g = g0; g <= g1; ++g) {
        const uint16_t* __restrict row = cx.planeRow(int64_t(g) + cx.oy);
#pragma GCC unroll 8
        for (int32_t j = j0; j <= j1; ++j) seen[row[j]] = 1;
    }
}

// The guided counts' bins: each bin the rows hold at its place among them (placeOf), and back
// (binAt); `count` places. An empty bin never holds a quantile, so places order the samples as the
// bins do, and fewer places take fewer vectors.
struct cGuideBins {
    int32_t count = 0;
    bool places = true;  // false: every bin at its own place
    std::array<uint16_t, 512> placeOf{}, binAt{};

    static cGuideBins all(int32_t count) {
        cGuideBins gb;
        gb.count = count;
        gb.places = false;
        for (int32_t k = 0; k < 512; ++k) gb.placeOf[size_t(k)] = gb.binAt[size_t(k)] = uint16_t(k);
        return gb;
    }
};

// Every stored column's counts for the n rows centred on y, from scratch: per column a histogram
// of its n samples, then its running sums per fine vector and the coarse sums at each vector's end.
template <typename T, int kCV>
__attribute__((always_inline)) inline void freshGuideCounts(const cContext& cx, const uint16_t* placeOf, int64_t y,
                                                            T* counts, int32_t nv) {
    using V = typename cCountLanes<T>::V;
    constexpr int32_t L = kGuideLanes<T>, kUp = kGuideUp<T>;
    const int32_t cols = cx.cs1 - cx.cs0 + 1;
    const size_t colLanes = size_t(kCV + nv) * L;
    std::memset(counts, 0, sizeof(T) * size_t(cols) * colLanes);
    for (int32_t k = 0; k < cx.n; ++k) {
        const uint16_t* row = cx.planeRow(y - cx.r + k);
        for (int32_t c = 0; c < cols; ++c) ++counts[size_t(c) * colLanes + size_t(kCV * L + kUp + placeOf[row[cx.rep[size_t(c)]]])];
    }
    for (int32_t c = 0; c < cols; ++c) {
        T* h = counts + size_t(c) * colLanes;
        T sum = 0;
        for (int32_t v = 0; v < nv; ++v) {
            const V f = prefixLanes<V, L>(loadLanes(h + (kCV + v) * L));
            storeLanes(h + (kCV + v) * L, f);
            sum = T(sum + f[L - 1]);
            if (v < nv - 1) h[v] = sum;
        }
    }
}

// Every stored column's counts moved down a row: the sample of `out` leaves, the one of `in`
// enters (plane columns' bins), one coarse and two fine vectors each. A loop of its own rather than
// at each position's entering column: no test per position for whether the column moves.
template <typename T, int kCV, bool kPlaces>
NOCTIVA_LINE_CLONES void moveGuideColumns(const cContext& cx, const uint16_t* placeOf, const uint16_t* in,
                                          const uint16_t* out, T* counts, size_t colLanes) {
    constexpr int32_t L = kGuideLanes<T>, kUp = kGuideUp<T>;
    const T* const ramp = kGuideRamps<T>.b + kGuideRamp;
    const int32_t* rep = cx.rep.data();
    const int32_t cols = cx.cs1 - cx.cs0 + 1;
    for (int32_t c = 0; c < cols; ++c) {
        T* h = counts + size_t(c) * colLanes;
        const int32_t j = rep[c];
        const uint32_t bi = uint32_t((kPlaces ? placeOf[in[j]] : in[j]) + kUp);
        const uint32_t bo = uint32_t((kPlaces ? placeOf[out[j]] : out[j]) + kUp);
        for (int32_t v = 0; v < kCV; ++v)
            storeLanes(h + v * L, loadLanes(h + v * L) - loadLanes(ramp - bi / L + v * L) + loadLanes(ramp - bo / L + v * L));
        T* fi = h + (kCV + bi / L) * L;
        storeLanes(fi, loadLanes(fi) - loadLanes(ramp - bi % L));
        T* fo = h + (kCV + bo / L) * L;
        storeLanes(fo, loadLanes(fo) + loadLanes(ramp - bo % L));
    }
}

// Rows [b, e) of cx.ys with kCV coarse vectors per column (lanes for every fine vector but the
// last, whose coarse count is the window's whole count and never below a rank).
template <typename T, int kQ, cOut kOut, int kCV>
NOCTIVA_LINE_CLONES void guidedRows(const cContext& cx, int32_t b, int32_t e, const cGuideBins& gb) {
    using V = typename cCountLanes<T>::V;
    using S = typename cCountLanes<T>::S;
    constexpr int32_t L = kGuideLanes<T>, kUp = kGuideUp<T>;
    constexpr T kBias = T(T(1) << (8 * sizeof(T) - 1));
    constexpr int32_t kStale = INT32_MIN;
    const cEmit em(cx);
    const int32_t n = cx.n, cols = cx.cs1 - cx.cs0 + 1, npos = cx.npos;
    const int32_t nv = (gb.count + kUp + L - 1) / L;
    const uint16_t* const placeOf = gb.placeOf.data();
    const uint16_t* const binAt = gb.binAt.data();
    const size_t colLanes = size_t(kCV + nv) * L;  // coarse, then fine
    std::vector<T>& scratch = guideScratch<T>();
    if (scratch.size() < size_t(cols) * colLanes) scratch.resize(size_t(cols) * colLanes);
    T* const counts = scratch.data();
    // Plane column j's counts.
    std::vector<T*>& colMem = guideScratch<T*>();
    colMem.resize(size_t(cx.gw));
    for (int32_t j = 0; j < cx.gw; ++j) colMem[size_t(j)] = counts + size_t(cx.colIdx[size_t(j)] - cx.cs0) * colLanes;
    T* const* col = colMem.data();
    int32_t rank[kQ];
    S coarseRank[kQ];
    for (int k = 0; k < kQ; ++k) {
        rank[k] = cx.ranks[k];
        coarseRank[k] = splatSigned<T>(T(T(rank[k]) + kBias));
    }
    // The window's coarse lanes past the last one needed never lie below a rank.
    V pad[kCV];
    for (int32_t c = 0; c < kCV; ++c)
        for (int32_t l = 0; l < L; ++l) pad[c][l] = c * L + l < nv - 1 ? kBias : T(kBias - 1);
    std::vector<uint16_t>& bins = tGuideBins;
    bins.resize(size_t(kQ) * size_t(npos));
    uint16_t* q[3];
    for (int k = 0; k < 3; ++k) q[k] = bins.data() + size_t(std::min(k, kQ - 1)) * size_t(npos);
    const uint16_t* const qs[3] = {q[0], q[1], q[2]};
    V win[kGuideMaxVectors];
    int32_t synced[kGuideMaxVectors];
    // The window's coarse counts, one lane on: lane 0 is the count below vector 0 (none).
    alignas(32) T below[kCV * L + L];
    below[0] = kBias;
    V wc[kCV];

    // Fine vector v of the window summed afresh, or slid on from where it was last used.
    auto resync = [&](int32_t v, int32_t i) {
        const size_t off = size_t(kCV + v) * L;
        const int32_t s = synced[v];
        V w = win[v];
        if (s != kStale && 2 * (int64_t(i) - s) <= n) {
            for (int32_t p = s + 1; p <= i; ++p) w += loadLanes(col[p - 1 + n] + off) - loadLanes(col[p - 1] + off);
        } else {
            w = V{} + kBias;
            for (int32_t j = i; j < i + n; ++j) w += loadLanes(col[j] + off);
        }
        win[v] = w;
        synced[v] = i;
    };
    auto quantilesAt = [&](int32_t i) __attribute__((always_inline)) {
        for (int32_t c = 0; c < kCV; ++c) storeLanes(below + 1 + c * L, wc[c]);
        for (int k = 0; k < kQ; ++k) {
            int32_t v = 0;
            for (int32_t c = 0; c < kCV; ++c) v += leadingUnder<T>(wc[c], coarseRank[k]);
            const size_t off = size_t(kCV + v) * L;
            if (synced[v] == i - 1) {
                win[v] += loadLanes(col[i - 1 + n] + off) - loadLanes(col[i - 1] + off);
                synced[v] = i;
            } else if (synced[v] != i) {
                resync(v, i);
            }
            // The rank less what lies below vector v (less than the rank, so at least 1).
            const T rest = T(T(rank[k]) - T(below[v] - kBias));
            q[k][i] = binAt[v * L + leadingUnder<T>(win[v], splatSigned<T>(T(rest + kBias))) - kUp];
        }
    };

    int64_t prevY = INT64_MIN;
    for (int32_t idx = b; idx < e; ++idx) {
        const int64_t y = cx.ys[size_t(idx)];
        const uint16_t* out = nullptr;
        const uint16_t* in = nullptr;
        if (!slideDown(cx, y, prevY, out, in))
            freshGuideCounts<T, kCV>(cx, placeOf, y, counts, nv);
        else if (in != nullptr && gb.places)
            moveGuideColumns<T, kCV, true>(cx, placeOf, in, out, counts, colLanes);
        else if (in != nullptr)
            moveGuideColumns<T, kCV, false>(cx, placeOf, in, out, counts, colLanes);
        prevY = y;
        for (int32_t v = 0; v < nv; ++v) synced[v] = kStale;
        for (int32_t c = 0; c < kCV; ++c) wc[c] = pad[c];
        for (int32_t j = 0; j < n; ++j)
            for (int32_t c = 0; c < kCV; ++c) wc[c] += loadLanes(col[j] + c * L);
        quantilesAt(0);
        for (int32_t i = 1; i < npos; ++i) {
            const T* hin = col[i - 1 + n];
            const T* hout = col[i - 1];
            for (int32_t c = 0; c < kCV; ++c) wc[c] += loadLanes(hin + c * L) - loadLanes(hout + c * L);
            quantilesAt(i);
        }
        emitRun<kOut, uint16_t>(em, centreRow(cx, y, 0), cx.dst + size_t(cx.clampY(y)) * cx.dstRow, 0, npos, qs);
    }
}

// Coarse vectors of the guided counts over `count` bins in lanes of T.
template <typename T>
int32_t guideCoarseVectors(int32_t count) {
    constexpr int32_t L = kGuideLanes<T>;
    const int32_t nv = (count + kGuideUp<T> + L - 1) / L;
    return (nv - 1 + L - 1) / L;
}

template <typename T, int kQ, cOut kOut>
void guidedRowsOf(const cContext& cx, int32_t b, int32_t e, const cGuideBins& gb) {
    const int32_t cv = guideCoarseVectors<T>(gb.count);
    if (cv <= 1)
        guidedRows<T, kQ, kOut, 1>(cx, b, e, gb);
    else if (cv <= 2)
        guidedRows<T, kQ, kOut, 2>(cx, b, e, gb);
    else if (cv <= 4)
        guidedRows<T, kQ, kOut, 4>(cx, b, e, gb);
    else
        guidedRows<T, kQ, kOut, 8>(cx, b, e, gb);
}

template <int kQ, cOut kOut>
void guidedRowsFor(const cContext& cx, int32_t b, int32_t e, const cGuideBins& gb) {
    const int64_t samples = int64_t(cx.n) * cx.n;
    if (samples <= 255)
        guidedRowsOf<uint8_t, kQ, kOut>(cx, b, e, gb);
    else if (samples <= 65535)
        guidedRowsOf<uint16_t, kQ, kOut>(cx, b, e, gb);
    else
        guidedRowsOf<uint32_t, kQ, kOut>(cx, b, e, gb);
}

void guidedRowsAny(const cContext& cx, int32_t b, int32_t e, const cGuideBins& gb) {
    switch (cx.out) {
        case cOut::median: guidedRowsFor<1, cOut::median>(cx, b, e, gb); return;
        case cOut::rank: guidedRowsFor<3, cOut::rank>(cx, b, e, gb); return;
        case cOut::mask: guidedRowsFor<2, cOut::mask>(cx, b, e, gb); return;
    }
}

// Rows [b, e) on the guided counts over the places of the bins they hold: past the byte counts'
// radii a tile's chroma holds a fraction of the bins, and the coarse vectors a position moves
// shrink with the places (wide windows take 32-bit lanes, a quarter of the bins to a vector).
// Where every bin takes one coarse vector already, the places would save too little.
void guidedPlaces(const cContext& cx, int32_t b, int32_t e) {
    const bool wide = int64_t(cx.n) * cx.n > 65535;
    if ((wide ? guideCoarseVectors<uint32_t>(cx.bins.count) : guideCoarseVectors<uint16_t>(cx.bins.count)) <= 1)
        return guidedRowsAny(cx, b, e, cGuideBins::all(cx.bins.count));
    uint8_t seen[512] = {};
    markHeldBins(cx, b, e, seen);
    cGuideBins gb;
    for (int32_t k = 0; k < cx.bins.count; ++k) {
        gb.placeOf[size_t(k)] = uint16_t(gb.count);
        if (seen[k] != 0) gb.binAt[size_t(gb.count++)] = uint16_t(k);
    }
    // Lanes past the last place never hold a quantile.
    for (int32_t k = gb.count; k < 512; ++k) gb.binAt[size_t(k)] = gb.binAt[size_t(std::max(gb.count - 1, 0))];
    guidedRowsAny(cx, b, e, gb);
}

// A band whose samples fill at most kNarrowCountBins bins (a photograph's chroma, mostly) counts
// them all in bytes, cheaper than finding the quantile's vector first; others take the guided counts.
// The bins filled count, not the span from the lowest to the highest: a stretch across a few
// hard-edged colours fills a few narrow clusters far apart, which the counts take in places.
// The choice is made per stretch of kNarrowRows rows, so that a colourful stretch of a tile leaves
// the rest on the narrow counts; neighbouring stretches that fit the same vectors count on as one.
// Past 255 samples the narrow counts keep 16-bit windows over byte columns, up to kWideCountRadius
// (their fresh count per stretch costs n rows).
constexpr int32_t kNarrowCountBins = 128;
constexpr int32_t kNarrowRows = 32;
constexpr int32_t kWideCountRadius = 15;
template <typename W>
void countRowsIn(const cContext& cx, int32_t b, int32_t e, const cBinLanes& lanes, int vectors) {
    if (vectors == 1) return countRows<1, cOut::median, 1, W>(cx, b, e, lanes);
    if (vectors == 2) return countRows<1, cOut::median, 2, W>(cx, b, e, lanes);
    if (vectors == 3) return countRows<1, cOut::median, 3, W>(cx, b, e, lanes);
    countRows<1, cOut::median, 4, W>(cx, b, e, lanes);
}

// The bins rows [b, e) of cx.ys read (at most 256): their span, and which of them are held (all of
// the span where one vector covers it: no scan can make that cheaper).
struct cStretchBins {
    uint16_t lo = 0, hi = 0;
    std::array<uint64_t, 4> held{};

    int32_t heldCount() const {
        int32_t c = 0;
        for (uint64_t w : held) c += __builtin_popcountll(w);
        return c;
    }
    cStretchBins with(const cStretchBins& o) const {
        cStretchBins u;
        u.lo = std::min(lo, o.lo);
        u.hi = std::max(hi, o.hi);
        for (size_t w = 0; w < held.size(); ++w) u.held[w] = held[w] | o.held[w];
        return u;
    }
};

cStretchBins stretchBins(const cContext& cx, int32_t b, int32_t e) {
    cStretchBins sb;
    bandBins(cx, b, e, sb.lo, sb.hi);
    if (sb.hi - sb.lo < 32) {
        for (int32_t k = sb.lo; k <= sb.hi; ++k) sb.held[size_t(k) / 64] |= uint64_t(1) << (k % 64);
        return sb;
    }
    uint8_t seen[256] = {};
    markHeldBins(cx, b, e, seen);
    for (int32_t k = 0; k < 256; ++k) sb.held[size_t(k) / 64] |= uint64_t(seen[k]) << (k % 64);
    return sb;
}

// How a stretch counts: vectors of byte counts (0: the guided counts), on its bins' places or not.
struct cCountChoice {
    int32_t vectors = 0;
    bool places = false;
    bool operator==(const cCountChoice&) const = default;
};

cCountChoice countChoice(const cStretchBins& sb) {
    auto vectorsOf = [](int32_t lanes) { return lanes <= kNarrowCountBins ? (lanes + 31) / 32 : 0; };
    const int32_t span = vectorsOf(int32_t(sb.hi) - int32_t(sb.lo) + 1);
    const int32_t held = vectorsOf(sb.heldCount());
    if (held != 0 && (span == 0 || held < span)) return {held, true};
    return {span, false};
}

// Each bin `sb` holds at its place among them.
cBinLanes placeLanes(const cStretchBins& sb) {
    cBinLanes lanes;
    int32_t places = 0;
    for (int32_t k = 0; k < 256; ++k) {
        lanes.rampOf[size_t(k)] = kRamp.b + kRampHalf - places;
        if ((sb.held[size_t(k) / 64] >> (k % 64)) & 1) lanes.binAt[size_t(places++)] = uint8_t(k);
    }
    // Lanes past the last place never lie below a rank.
    for (int32_t k = places; k < 256; ++k) lanes.binAt[size_t(k)] = lanes.binAt[size_t(std::max(places - 1, 0))];
    return lanes;
}

void medianRowsFor(const cContext& cx, int32_t b, int32_t e) {
    if (cx.out != cOut::median || cx.bins.count > 256) return guidedRowsAny(cx, b, e, cGuideBins::all(cx.bins.count));
    if (cx.r > kWideCountRadius) return guidedPlaces(cx, b, e);
    auto stretch = [&](int32_t s) { return stretchBins(cx, s, std::min(e, s + kNarrowRows)); };
    cStretchBins run = stretch(b);
    for (int32_t s = b; s < e;) {
        const cCountChoice choice = countChoice(run);
        int32_t end = std::min(e, s + kNarrowRows);
        cStretchBins next;
        // Extend the run while the next stretch counts the same way with it (or also needs the
        // guided counts).
        while (end < e) {
            next = stretch(end);
            if (choice.vectors == 0) {
                if (countChoice(next).vectors != 0) break;
            } else {
                const cStretchBins both = run.with(next);
                if (!(countChoice(both) == choice)) break;
                run = both;
            }
            end = std::min(e, end + kNarrowRows);
        }
        if (choice.vectors == 0) {
            guidedRowsAny(cx, s, end, cGuideBins::all(cx.bins.count));
        } else {
            const cBinLanes lanes = choice.places ? placeLanes(run) : cBinLanes::from(run.lo);
            if (cx.r <= kByteCountRadius)
                countRowsIn<uint8_t>(cx, s, end, lanes, choice.vectors);
            else
                countRowsIn<uint16_t>(cx, s, end, lanes, choice.vectors);
        }
        s = end;
        run = next;
    }
}

}  // namespace

namespace {

bool covered(cPixelBlock* recv, cPixelBlock* dst, const cHistogramJob& job) {
    if (!fastEnabled() || !usable(recv) || !usable(dst)) return false;
    if (recv->sampling != 1 || dst->sampling != 1 || !(recv->outerRect == dst->outerRect)) return false;
    if (recv->bytesPerSample != 4 || dst->bytesPerSample != 4 || recv->bytesPerPixel < 12 || dst->bytesPerPixel < 12)
        return false;
    // The walk reads bins taken beforehand and a copy of each centre row: the receiver may be its
    // own destination, though not a block that shares part of its memory.
    if (recv != dst && overlaps(recv, dst)) return false;
    return job.r >= 1 && job.r <= kMaxRadius && job.channel >= 0 && job.channel <= 2;
}

enum class cKernel { sorting, extremes, counts, slide, segments, guided };

cKernel kernelFor(const cHistogramJob& job) {
    const int32_t r = job.r;
    // The mask form's two ranks near the window's ends: a few merges per position at any radius.
    const int32_t count = (2 * r + 1) * (2 * r + 1);
    if (job.mask && job.bits <= 8 && r >= kExtremeMinRadius && r <= kExtremeMaxRadius &&
        extremeDepth(job.high, count) <= kExtremeMaxK && extremeDepth(job.low, count) <= kExtremeMaxK)
        return cKernel::extremes;
    if (!job.rankRange && r >= kGuidedMedianRadius && job.bits <= 9) return cKernel::guided;
    if (r <= (job.bits <= 8 ? kByteNetworkRadius : kSortingNetworkRadius)) return cKernel::sorting;
    if (r <= kByteCountRadius && job.bits <= 8) return cKernel::counts;
    if (r <= (job.rankRange ? kSlideMaxRankRadius : kSlideMaxRadius)) return cKernel::slide;
    return cKernel::segments;
}

// The context of a covered job over a frame that is not empty.
// Bin planes of the calling thread, kept from job to job: a fresh plane per job is a large
// allocation, which the allocator maps and unmaps (page faults on every tile).
thread_local std::vector<uint16_t> tPlaneScratch[2];

// `slot` chooses the plane's scratch: the contexts of one job need distinct slots.
void prepare(cContext& cx, cPixelBlock* recv, cPixelBlock* dst, const cHistogramJob& job, int slot) {
    const cRect f = recv->innerRect;
    const cRect o = recv->outerRect;
    cx.job = &job;
    cx.bins = cBins(job.bits);
    cx.r = job.r;
    cx.n = 2 * job.r + 1;
    cx.W = o.width();
    cx.H = o.height();
    cx.oy = o.y0;
    cx.npos = f.x1 - f.x0;
    cx.gw = cx.npos + cx.n - 1;
    const int32_t left = f.x0 - o.x0 - cx.r;
    cx.colIdx.resize(size_t(cx.gw));
    for (int32_t j = 0; j < cx.gw; ++j) cx.colIdx[size_t(j)] = std::clamp(left + j, 0, cx.W - 1);
    // Frame rows that clamp to one stored row write the same samples in turn: only the last counts.
    for (int32_t y = f.y0; y < f.y1; ++y)
        if (y + 1 == f.y1 || cx.clampY(y + 1) != cx.clampY(y)) cx.ys.push_back(y);
    cx.gy0 = cx.clampY(int64_t(cx.ys.front()) - cx.r);
    cx.gy1 = cx.clampY(int64_t(cx.ys.back()) + cx.r);
    cx.src = recv->data;
    cx.srcRow = recv->rowBytes;
    cx.srcPixel = recv->bytesPerPixel;
    cx.dst = dst->data;
    cx.dstRow = dst->rowBytes;
    cx.dstPixel = dst->bytesPerPixel;
    cx.chanOffset = size_t(job.channel) * 4;
    cx.inPlace = recv == dst;
    cx.srcAt.resize(size_t(cx.npos));
    cx.dstAt.resize(size_t(cx.npos));
    for (int32_t i = 0; i < cx.npos; ++i) {
        const size_t col = size_t(cx.colIdx[size_t(i + cx.r)]);
        cx.srcAt[size_t(i)] = col * cx.srcPixel + cx.chanOffset;
        cx.dstAt[size_t(i)] = col * cx.dstPixel + cx.chanOffset;
    }
    if (cx.srcPixel == 12 && cx.dstPixel == 12) {
        // Positions whose columns are stored ones in order (none past an edge).
        int32_t a = 0;
        while (a < cx.npos && (a + cx.r == 0 || cx.colIdx[size_t(a + cx.r)] == cx.colIdx[size_t(a + cx.r - 1)])) ++a;
        int32_t e = a;
        while (e < cx.npos && cx.colIdx[size_t(e + cx.r)] == cx.colIdx[size_t(a + cx.r)] + (e - a)) ++e;
        cx.runA = a;
        cx.runB = e;
    }
    cx.out = !job.rankRange ? cOut::median : (job.mask ? cOut::mask : cOut::rank);
    const int32_t median = (cx.n * cx.n + 1) / 2;
    if (cx.out == cOut::mask) {
        cx.ranks[0] = job.high;
        cx.ranks[1] = job.low;
    } else {
        cx.ranks[0] = median;
        cx.ranks[1] = job.high;
        cx.ranks[2] = job.low;
    }
    if (kernelFor(job) == cKernel::sorting) {
        // sortRows takes its networks from the window's size.
    } else if (kernelFor(job) == cKernel::extremes) {
        // A column's K smallest and K largest in their places: indices into its samples.
        const int32_t K = std::min(extremeLength(cx), cx.n);
        int32_t places[2 * kExtremeMaxK];
        for (int32_t m = 0; m < K; ++m) {
            places[m] = m + 1;
            places[K + m] = cx.n - m;
        }
        for (const auto& [a, b] : selectionNetwork(cx.n, places, 2 * K)) cx.network.emplace_back(a, b);
    } else {
        cx.cs0 = cx.colIdx.front();
        cx.cs1 = cx.colIdx.back();
        cx.rep.assign(size_t(cx.cs1 - cx.cs0 + 1), 0);
        for (int32_t j = cx.gw - 1; j >= 0; --j) cx.rep[size_t(cx.colIdx[size_t(j)] - cx.cs0)] = j;
        cx.firstOf.resize(size_t(cx.gw));
        for (int32_t j = 0; j < cx.gw; ++j) cx.firstOf[size_t(j)] = j == cx.rep[size_t(cx.colIdx[size_t(j)] - cx.cs0)];
    }
    cx.bytes = (kernelFor(job) == cKernel::sorting || kernelFor(job) == cKernel::extremes) && cx.bins.count <= 256;
    cx.stride = cx.gw + 2 * kMaxLanes;
    std::vector<uint16_t>& plane = tPlaneScratch[slot];
    const size_t planeSize = size_t(cx.gy1 - cx.gy0 + 1) * size_t(cx.stride);
    if (plane.size() < planeSize) plane.resize(planeSize);
    cx.plane = plane.data();
}

// Bins of n samples `step` int32 apart (kStep when known at compile time).
template <int kStep, typename T>
NOCTIVA_LINE_CLONES void binLine(const int32_t* __restrict s, size_t step, int32_t n, int32_t shift, int32_t top,
                                 T* __restrict out) {
    const size_t st = kStep != 0 ? size_t(kStep) : step;
    for (int32_t j = 0; j < n; ++j) {
        const int32_t b = s[size_t(j) * st] >> shift;
        out[j] = T(b < 0 ? 0 : (b > top ? top : b));
    }
}

// The same over n packed pixels of three int32 from px, channel C: eight pixels at a time through
// lane shuffles (only whole pixels are read), the rest one by one.
template <int C, typename T>
NOCTIVA_LINE_CLONES void binPixels(const int32_t* __restrict px, int32_t n, int32_t shift, int32_t top,
                                   T* __restrict out) {
    typedef T cBins8 __attribute__((vector_size(8 * sizeof(T))));
    const cInts lo{}, hi = cInts{} + top;
    int32_t j = 0;
    for (; j + 8 <= n; j += 8) {
        cInts b = channelOf<C>(px + 3 * size_t(j)) >> shift;
        b = b < lo ? lo : b;
        b = b > hi ? hi : b;
        // Each lane's low byte (or two): the bins lie in 0 .. top.
        cBins8 narrow;
        if constexpr (sizeof(T) == 1) {
            typedef uint8_t cB32 __attribute__((vector_size(32)));
            const cB32 bytes = reinterpret_cast<cB32>(b);
            narrow = __builtin_shufflevector(bytes, bytes, 0, 4, 8, 12, 16, 20, 24, 28);
        } else {
            typedef uint16_t cW16 __attribute__((vector_size(32)));
            const cW16 words = reinterpret_cast<cW16>(b);
            narrow = __builtin_shufflevector(words, words, 0, 2, 4, 6, 8, 10, 12, 14);
        }
        std::memcpy(out + j, &narrow, sizeof narrow);
    }
    binLine<3, T>(px + C + 3 * size_t(j), 3, n - j, shift, top, out + j);
}

template <typename T>
void buildPlaneOf(cContext& cx, int32_t b, int32_t e) {
    // The plane's columns: a run on the first stored column, the stored ones in order, a run on the
    // last (colIdx is the clamped sequence).
    const int32_t* idx = cx.colIdx.data();
    int32_t j0 = 0, j1 = cx.gw;
    while (j0 < cx.gw && j0 + 1 < cx.gw && idx[j0 + 1] == idx[j0]) ++j0;
    while (j1 > j0 + 1 && idx[j1 - 2] == idx[j1 - 1]) --j1;
    const bool ints = cx.srcPixel % sizeof(int32_t) == 0 && cx.chanOffset % sizeof(int32_t) == 0;
    for (int32_t row = cx.gy0 + b; row < cx.gy0 + e; ++row) {
        const uint8_t* s = cx.src + size_t(row) * cx.srcRow + cx.chanOffset;
        T* out = const_cast<T*>(cx.planeRow<T>(row + cx.oy));
        // The lanes past the gw bins, which the sorting network reads but never reports, are zero
        // as in a fresh plane.
        std::fill_n(out + cx.gw, size_t(cx.stride - cx.gw), T(0));
        auto one = [&](int32_t j) {
            out[j] = T(cx.bins.of(*reinterpret_cast<const int32_t*>(s + size_t(idx[j]) * cx.srcPixel)));
        };
        if (!ints) {
            for (int32_t j = 0; j < cx.gw; ++j) one(j);
            continue;
        }
        for (int32_t j = 0; j < j0; ++j) one(j);
        const int32_t* first = reinterpret_cast<const int32_t*>(s + size_t(idx[j0]) * cx.srcPixel);
        const size_t step = cx.srcPixel / sizeof(int32_t);
        if (step == 3)
            switch (cx.chanOffset) {
                case 0: binPixels<0, T>(first, j1 - j0, cx.bins.shift, cx.bins.count - 1, out + j0); break;
                case 4: binPixels<1, T>(first - 1, j1 - j0, cx.bins.shift, cx.bins.count - 1, out + j0); break;
                default: binPixels<2, T>(first - 2, j1 - j0, cx.bins.shift, cx.bins.count - 1, out + j0); break;
            }
        else
            binLine<0, T>(first, step, j1 - j0, cx.bins.shift, cx.bins.count - 1, out + j0);
        for (int32_t j = j1; j < cx.gw; ++j) one(j);
    }
}

void buildPlane(cContext& cx, int32_t b, int32_t e) {
    cx.bytes ? buildPlaneOf<uint8_t>(cx, b, e) : buildPlaneOf<uint16_t>(cx, b, e);
}

// Rows [b, e) of kC contexts of one geometry and kernel (two: channels walked side by side).
template <int kC>
void walkRows(cContext* cx, cKernel kernel, int32_t b, int32_t e) {
    if (kernel == cKernel::segments) {
        segmentRowsFor<kC>(cx, b, e);
        return;
    }
    if (kernel == cKernel::guided) {
        for (int ch = 0; ch < kC; ++ch) medianRowsFor(cx[ch], b, e);
        return;
    }
    if (kernel == cKernel::counts) {
        for (int ch = 0; ch < kC; ++ch) countRowsFor(cx[ch], b, e);
        return;
    }
    if (kernel == cKernel::extremes) {
        for (int ch = 0; ch < kC; ++ch) extremeRowsFor(cx[ch], b, e);
        return;
    }
    for (int ch = 0; ch < kC; ++ch) {
        const bool sorting = kernel == cKernel::sorting;
        switch (cx[ch].out) {
            case cOut::median:
                sorting ? sortRowsOf<1, cOut::median>(cx[ch], b, e) : slideRows<1, cOut::median>(cx[ch], b, e);
                break;
            case cOut::rank:
                sorting ? sortRowsOf<3, cOut::rank>(cx[ch], b, e) : slideRows<3, cOut::rank>(cx[ch], b, e);
                break;
            case cOut::mask:
                sorting ? sortRowsOf<2, cOut::mask>(cx[ch], b, e) : slideRows<2, cOut::mask>(cx[ch], b, e);
                break;
        }
    }
}

// `groups` groups of kC contexts of one geometry and kernel, in one parallel section: the bin
// planes, then the rows, each piece of rows through every group (a group of two walks its
// channels side by side). The rows of a block go to one thread at a time: the walks write whole
// pixels where they write runs of positions.
template <int kC>
void run(cContext* cx, int32_t groups) {
    const cHistogramJob& job = *cx[0].job;
    const cKernel kernel = kernelFor(job);
    const int32_t planeRows = cx[0].gy1 - cx[0].gy0 + 1;
    const int32_t count = int32_t(cx[0].ys.size());
    auto planes = [&](int, int32_t b, int32_t e) {
        for (int32_t c = 0; c < groups * kC; ++c) buildPlane(cx[c], b, e);
    };
    auto rowsPart = [&](int, int32_t b, int32_t e) {
        for (int32_t g = 0; g < groups; ++g) walkRows<kC>(cx + g * kC, kernel, b, e);
    };
    // Pieces of rows: a piece's first row counts its window afresh, the others slide it down.
    // The guided counts start a piece from a histogram of its n rows per column.
    const int32_t perThread = (count + fastThreads() - 1) / fastThreads();
    const int32_t grain = kernel == cKernel::guided
                              ? std::max(32, std::min(cx[0].n, perThread))
                              : (kernel == cKernel::sorting || kernel == cKernel::extremes ? 4 : (kernel == cKernel::slide ? 8 : (kernel == cKernel::counts ? 32 : 16)));
    parallelPhases(planeRows, 16, planes, count, grain, rowsPart, int64_t(groups) * count * cx[0].npos * cx[0].n * kC);
}

}  // namespace

bool histogramFast(cPixelBlock* recv, cPixelBlock* dst, const cHistogramJob& job) {
    if (!covered(recv, dst, job)) return false;
    const cRect f = recv->innerRect;
    if (f.x1 <= f.x0 || f.y1 <= f.y0) return true;  // nothing to walk
    cContext cx;
    prepare(cx, recv, dst, job, 0);
    run<1>(&cx, 1);
    return true;
}

bool histogramPairFast(cPixelBlock* recv, cPixelBlock* dst, const cHistogramJob& job, int32_t channel2) {
    cHistogramJob second = job;
    second.channel = channel2;
    if (!covered(recv, dst, job) || !covered(recv, dst, second) || channel2 == job.channel || job.mask || recv == dst)
        return false;
    const cRect f = recv->innerRect;
    if (f.x1 <= f.x0 || f.y1 <= f.y0) return true;
    cContext cx[2];
    prepare(cx[0], recv, dst, job, 0);
    prepare(cx[1], recv, dst, second, 1);
    if (kernelFor(job) == cKernel::segments)
        run<2>(cx, 1);
    else
        run<1>(cx, 2);
    return true;
}

}  // namespace KERNEL::ops
