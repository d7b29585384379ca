// The slide: one histogram per row of small windows at 9 bits.
#include "kernel/ops/fast/HistogramKernels.h"


namespace KERNEL::ops::histogram {
namespace {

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
}  // namespace

void slideRowsFor(const cContext& cx, int32_t b, int32_t e) {
    forOutput(cx.out, [&]<int kQ, cOut kOut>() { slideRows<kQ, kOut>(cx, b, e); });
}

}  // namespace KERNEL::ops::histogram
