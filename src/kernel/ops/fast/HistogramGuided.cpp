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
#include "kernel/ops/fast/HistogramKernels.h"


namespace KERNEL::ops::histogram {
namespace {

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
    forOutput(cx.out, [&]<int kQ, cOut kOut>() { guidedRowsFor<kQ, kOut>(cx, b, e, gb); });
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
}  // namespace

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

}  // namespace KERNEL::ops::histogram
