// The sorting network: windows up to 7 x 7 on byte lanes, 5 x 5 on 16-bit ones.
#include "kernel/ops/fast/HistogramKernels.h"


namespace KERNEL::ops::histogram {
namespace {

// Small windows: all n * n bins of 32 (or 16) neighbouring positions at once through a sorting
// network (Batcher's odd-even merges, the padding larger than any bin). The k-th smallest bin is the
// smallest bin whose cumulative count reaches k.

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
}  // namespace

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

namespace {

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
}  // namespace

void sortRowsFor(const cContext& cx, int32_t b, int32_t e) {
    forOutput(cx.out, [&]<int kQ, cOut kOut>() { sortRowsOf<kQ, kOut>(cx, b, e); });
}

}  // namespace KERNEL::ops::histogram
