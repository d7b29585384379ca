// Ranks near either end of the window (the texture mask's spread: the 6th smallest and the 5th
// largest of 49 in the layered smoothing). The k-th smallest of a window lies among the k smallest
// of each of its columns, and the k smallest of two neighbouring groups of columns are a merge of
// theirs: so each plane column's k smallest are sorted once per row, groups of 2, 4 and 8 columns
// merged once per row from the groups below, and each position merges the few groups its n columns
// make (7 = 4 + 2 + 1) down to its k-th. A rank near the top is the same on complemented bins.
// Byte lanes, 32 columns to a vector; no branch on the data.
#include "kernel/ops/fast/HistogramKernels.h"


namespace KERNEL::ops::histogram {
namespace {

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
    forOutput(cx.out, [&]<int kQ, cOut kOut>() { extremeRows<kQ, kOut, K>(cx, b, e); });
}
}  // namespace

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

}  // namespace KERNEL::ops::histogram
