// Byte counts: a window of up to 255 samples ((2r + 1)^2 for r <= kByteCountRadius) over at most
// 256 bins. Every stored column keeps, per bin, how many of its n window samples lie at or below
// that bin (a cumulative column histogram, 32 bins to a vector); moving down a row adds the ramp
// of the entering sample and takes away the leaving one's. A window's cumulative counts are the sum
// of its n columns', slid by the entering column less the leaving one, and a quantile is the number
// of bins whose count is still below its rank. So a position costs the same vector operations at
// any radius and for any content, with no branch on the data.
#include "kernel/ops/fast/HistogramKernels.h"

#if NOCTIVA_HAVE_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace KERNEL::ops::histogram {
namespace {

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
    forOutput(cx.out, [&]<int kQ, cOut kOut>() { countRows<kQ, kOut, kNV>(cx, b, e, lanes); });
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
}  // namespace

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

namespace {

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
}  // namespace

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

template <typename W>
void countRowsIn(const cContext& cx, int32_t b, int32_t e, const cBinLanes& lanes, int vectors) {
    if (vectors == 1) return countRows<1, cOut::median, 1, W>(cx, b, e, lanes);
    if (vectors == 2) return countRows<1, cOut::median, 2, W>(cx, b, e, lanes);
    if (vectors == 3) return countRows<1, cOut::median, 3, W>(cx, b, e, lanes);
    countRows<1, cOut::median, 4, W>(cx, b, e, lanes);
}

template void countRowsIn<uint8_t>(const cContext& cx, int32_t b, int32_t e, const cBinLanes& lanes, int vectors);
template void countRowsIn<uint16_t>(const cContext& cx, int32_t b, int32_t e, const cBinLanes& lanes, int vectors);

}  // namespace KERNEL::ops::histogram
