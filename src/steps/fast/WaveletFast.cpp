#include "steps/fast/WaveletFast.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"

namespace ops = KERNEL::ops;

namespace step2 {
namespace {

constexpr int32_t kBandOffset = 32000;
constexpr int kMaxLevels = 5;
// Samples and thresholds below these keep every sum of the passes inside 32 bits: a mean of three
// stays below 2^26, a detail below 2^27, a shrunk detail below 2^28, five of them plus the residual
// below 2^31.
constexpr int32_t kSampleLimit = 1 << 26;
constexpr int64_t kThresholdLimit = int64_t(1) << 28;

// Planes of the stored rectangle, W values per row; reused from call to call by the calling thread.
struct cPlanes {
    std::vector<int32_t> cur;   // the level's input L; the residual after the last level
    std::vector<int32_t> mean[2];  // row means of the level (alternating, so a level's column pass
                                   // reads the last level's while the next level's are written)
    std::vector<int32_t> sum;   // sum of the shrunk details
};
thread_local cPlanes tPlanes;

// out = (a + b + c) / 3, truncating toward zero, over n values.
NOCTIVA_LINE_CLONES void meanOfThree(const int32_t* a, const int32_t* b, const int32_t* c, int32_t* __restrict out,
                                        int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = (a[i] + b[i] + c[i]) / 3;
}

// One covered row of a level's column pass: the column mean m, the detail cur - m shrunk toward
// zero by t into sum (which the first level starts), and m as the next level's input in cur.
NOCTIVA_LINE_CLONES void shrinkLine(const int32_t* up, const int32_t* mid, const int32_t* down,
                                       int32_t* __restrict cur, int32_t* __restrict sum, int32_t t, bool first,
                                       int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const int32_t m = (up[i] + mid[i] + down[i]) / 3;
        const int32_t d = cur[i] - m;
        const int32_t magnitude = d < 0 ? -d : d;
        const int32_t moved = d >= 1 ? d - t : d + t;
        const int32_t shrunk = magnitude < t ? 0 : moved;
        sum[i] = first ? shrunk : sum[i] + shrunk;
        cur[i] = m;
    }
}

}  // namespace

bool waveletShrinkFast(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const int64_t* T, int levels,
                       int32_t view) {
    if (!ops::fastEnabled() || view > 0 || levels < 1 || levels > kMaxLevels) return false;
    if (!ops::usable(src) || !ops::usable(dst) || src->sampling != 1 || dst->sampling != 1) return false;
    if (!(src->outerRect == dst->outerRect) || src->bytesPerSample != 4 || dst->bytesPerSample != 4 ||
        src->bytesPerPixel < 12 || dst->bytesPerPixel < 12)
        return false;
    for (int i = 0; i < levels; ++i)
        if (T[i] < 0 || T[i] > kThresholdLimit) return false;
    const KERNEL::cRect o = src->outerRect, r = src->innerRect;
    // The area the levels cover, relative to the stored origin, both ends included: the frame plus
    // the column and row after it where they are stored.
    const int32_t W = o.width(), H = o.height();
    const int32_t cx0 = std::max<int32_t>(r.x0, o.x0) - o.x0, cx1 = std::min<int32_t>(r.x1, o.x1 - 1) - o.x0;
    const int32_t cy0 = std::max<int32_t>(r.y0, o.y0) - o.y0, cy1 = std::min<int32_t>(r.y1, o.y1 - 1) - o.y0;
    if (cx0 > cx1 || cy0 > cy1 || r.x1 <= r.x0 || r.y1 <= r.y0) return false;
    auto stepOf = [](int level) { return std::min<int32_t>(int32_t(1) << level, ops::kMaxRadius); };
    auto rowsOf = [&](int level, int32_t& y0, int32_t& y1) {
        y0 = std::max(cy0 - stepOf(level), 0);
        y1 = std::min(cy1 + stepOf(level), H - 1);
    };
    int32_t ry0 = 0, ry1 = 0;
    rowsOf(levels - 1, ry0, ry1);  // the widest reach: every row a pass reads

    cPlanes& p = tPlanes;
    const size_t plane = size_t(W) * size_t(H);
    for (auto* v : {&p.cur, &p.mean[0], &p.mean[1], &p.sum})
        if (v->size() < plane) v->resize(plane);
    const uint32_t sPixel = src->bytesPerPixel / 4, dPixel = dst->bytesPerPixel / 4;
    for (int32_t y = ry0; y <= ry1; ++y) {
        const int32_t* s = reinterpret_cast<const int32_t*>(src->data + size_t(y) * src->rowBytes);
        int32_t* c = p.cur.data() + size_t(y) * size_t(W);
        for (int32_t x = 0; x < W; ++x) {
            const int32_t v = s[size_t(x) * sPixel];
            if (v <= -kSampleLimit || v >= kSampleLimit) return false;
            c[x] = v;
        }
    }

    const int32_t fx0 = std::clamp<int32_t>(r.x0 - o.x0, 0, W - 1), fx1 = std::clamp<int32_t>(r.x1 - 1 - o.x0, 0, W - 1);
    // Row means of one level on one row: taps `step` apart, clamped to the stored row.
    auto rowPass = [&](int level, int32_t y) {
        const int32_t st = stepOf(level);
        const int32_t* c = p.cur.data() + size_t(y) * size_t(W);
        int32_t* m = p.mean[level & 1].data() + size_t(y) * size_t(W);
        const int32_t xa = std::max(cx0, std::min(st, cx1 + 1)), xb = std::max(xa, std::min(cx1 + 1, W - st));
        auto clamped = [&](int32_t x) { m[x] = (c[std::max(x - st, 0)] + c[x] + c[std::min(x + st, W - 1)]) / 3; };
        for (int32_t x = cx0; x < xa; ++x) clamped(x);
        meanOfThree(c + xa - st, c + xa, c + xa + st, m + xa, xb - xa);
        for (int32_t x = xb; x <= cx1; ++x) clamped(x);
    };
    // Column means of one level on one covered row: the detail's shrunk value joins the sum, the
    // mean becomes the next level's input.
    auto columnPass = [&](int level, int32_t y) {
        const int32_t st = stepOf(level);
        const size_t at = size_t(cx0);
        const int32_t* up = p.mean[level & 1].data() + size_t(std::max(y - st, 0)) * size_t(W) + at;
        const int32_t* mid = p.mean[level & 1].data() + size_t(y) * size_t(W) + at;
        const int32_t* down = p.mean[level & 1].data() + size_t(std::min(y + st, H - 1)) * size_t(W) + at;
        int32_t* c = p.cur.data() + size_t(y) * size_t(W) + at;
        int32_t* s = p.sum.data() + size_t(y) * size_t(W) + at;
        shrinkLine(up, mid, down, c, s, int32_t(T[level]), level == 0, cx1 - cx0 + 1);
    };
    // The result on one covered row: residual plus the shrunk details in L, chroma from src.
    auto output = [&](int32_t y) {
        const int32_t* s = reinterpret_cast<const int32_t*>(src->data + size_t(y) * src->rowBytes);
        int32_t* d = reinterpret_cast<int32_t*>(dst->data + size_t(y) * dst->rowBytes);
        const int32_t* c = p.cur.data() + size_t(y) * size_t(W);
        const int32_t* sum = p.sum.data() + size_t(y) * size_t(W);
        for (int32_t x = fx0; x <= fx1; ++x) {
            int32_t* q = d + size_t(x) * dPixel;
            const int32_t* in = s + size_t(x) * sPixel;
            q[0] = c[x] + sum[x];
            q[1] = in[1];
            q[2] = in[2];
        }
    };
    const int32_t oy0 = std::clamp<int32_t>(r.y0 - o.y0, 0, H - 1), oy1 = std::clamp<int32_t>(r.y1 - 1 - o.y0, 0, H - 1);

    // Phase 0: the first level's row means. Phase k: level k - 1's column pass, then on the same
    // row level k's row means (which read only that row); the last phase writes the result.
    auto phase = [&](int k, int32_t b, int32_t e) {
        for (int32_t y = ry0 + b; y < ry0 + e; ++y) {
            if (k > 0 && y >= cy0 && y <= cy1) columnPass(k - 1, y);
            if (k < levels) {
                int32_t y0 = 0, y1 = 0;
                rowsOf(k, y0, y1);
                if (y >= y0 && y <= y1) rowPass(k, y);
            } else if (y >= oy0 && y <= oy1) {
                output(y);
            }
        }
    };
    const int32_t rows = ry1 - ry0 + 1;
    KERNEL::cWorkerPool* pool = ops::fastPaths().pool;
    const int64_t work = int64_t(rows) * (cx1 - cx0 + 1) * levels;
    if (pool == nullptr || pool->Threads() < 2 || work < ops::kMinParallelWork) {
        for (int k = 0; k <= levels; ++k) phase(k, 0, rows);
        return true;
    }
    pool->parallelSection([&](KERNEL::cWorkerPool::cSection& s) {
        for (int k = 0; k <= levels; ++k)
            s.phase(rows, 8, [&](int, int32_t b, int32_t e) { phase(k, b, e); }, k < levels);
    });
    return true;
}

}  // namespace step2
