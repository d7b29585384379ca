// The segment walk: a histogram per stored column, coarse and fine bins, any radius and depth.
#include "kernel/ops/fast/HistogramKernels.h"

#include <optional>
#include <type_traits>

namespace KERNEL::ops::histogram {
namespace {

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
    forOutput(cx[0].out, [&]<int kQ, cOut kOut>() {
        two ? segmentRows<kQ, kOut, 2, Count, kC>(cx, b, e) : segmentRows<kQ, kOut, 1, Count, kC>(cx, b, e);
    });
}
}  // namespace

template <int kC>
void segmentRowsFor(const cContext* cx, int32_t b, int32_t e) {
    if (cx[0].r <= kSegmentMaxRadius)
        segmentRowsOf<uint16_t, kC>(cx, b, e);
    else
        segmentRowsOf<int32_t, kC>(cx, b, e);
}

template void segmentRowsFor<1>(const cContext* cx, int32_t b, int32_t e);
template void segmentRowsFor<2>(const cContext* cx, int32_t b, int32_t e);

}  // namespace KERNEL::ops::histogram
