#include "steps/fast/WaveletFast.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"

namespace ops = KERNEL::ops;

namespace step2 {
namespace {

constexpr int kMaxLevels = 5;
// Samples and thresholds below these keep every sum of the passes inside 32 bits: a mean of three
// stays below 2^26, a detail below 2^27, a shrunk detail below 2^28, five of them plus the residual
// below 2^31.
constexpr int32_t kSampleLimit = 1 << 26;
constexpr int64_t kThresholdLimit = int64_t(1) << 28;
// Covered rows per strip: a front claims one at a time, so a late or descheduled helper holds back
// at most one strip, and the rows a strip adds stay in the caches while every level passes them.
constexpr int32_t kStripRows = 8;
// A helper starts a second front only while this many covered rows are left: a front's first strip
// recomputes the rows the levels read beyond it (up to 31 rows for five levels).
constexpr int32_t kMinSecondFrontRows = 64;

// Planes of the stored rectangle, W values per row, one set per front; the calling thread keeps
// them from call to call.
struct cPlanes {
    std::vector<int32_t> cur;                // the level's input L; the residual after the last level
    std::vector<int32_t> mean[kMaxLevels];   // each level's row means
    std::vector<int32_t> sum;                // sum of the shrunk details
};
thread_local std::vector<cPlanes> tPlanes;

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

// L of one stored row into `to`; false when a sample lies outside the 32-bit sums' range.
NOCTIVA_LINE_CLONES bool takeL(const int32_t* __restrict s, uint32_t pixel, int32_t* __restrict to, int32_t n) {
    int32_t outside = 0;
    for (int32_t x = 0; x < n; ++x) {
        const int32_t v = s[size_t(x) * pixel];
        outside |= int32_t(v <= -kSampleLimit) | int32_t(v >= kSampleLimit);
        to[x] = v;
    }
    return outside == 0;
}

// Rows of one stage: an interval, empty while lo > hi.
struct cRows {
    int32_t lo = 0, hi = -1;
};

// The work of one call. Stage k < levels is the row pass of level k on its rows, preceded on covered
// rows by level k - 1's column pass (which gives the row its input); stage `levels` is the last
// column pass with the result. Stage k + 1 of a row reads stage k of the rows `step` away, so the
// rows each stage needs are worked back from the covered rows a front has claimed, and a front that
// claims more covered rows runs each stage over the rows it adds, level by level.
struct cShrink {
    KERNEL::cPixelBlock* src;
    KERNEL::cPixelBlock* dst;
    const int64_t* T;
    int levels;
    const cWaveletMix* mix;
    int32_t W = 0, H = 0, cx0 = 0, cx1 = 0, cy0 = 0, cy1 = 0, fx0 = 0, fx1 = 0, oy0 = 0, oy1 = 0;
    uint32_t sPixel = 0, dPixel = 0;
    std::atomic<bool> outside{false};  // a sample too far out: the general path takes the call

    static int32_t stepOf(int level) { return std::min<int32_t>(int32_t(1) << level, ops::kMaxRadius); }

    // Stages 0 .. levels for the covered rows [a, b], then (at index levels + 1) the rows whose
    // input L must be in place: every row a row pass reads outside the covered rows.
    void need(int32_t a, int32_t b, cRows* rows) const {
        rows[levels] = {a, b};
        int32_t lo = a, hi = b;  // covered rows of the column pass that reads the next stage
        cRows input{INT32_MAX, INT32_MIN};
        for (int k = levels - 1; k >= 0; --k) {
            const int32_t st = stepOf(k);
            rows[k] = {std::max(lo - st, 0), std::min(hi + st, H - 1)};
            input = {std::min(input.lo, rows[k].lo), std::max(input.hi, rows[k].hi)};
            lo = std::max(rows[k].lo, cy0);
            hi = std::min(rows[k].hi, cy1);
        }
        rows[levels + 1] = input;
    }

    int32_t* row(std::vector<int32_t>& plane, int32_t y) const { return plane.data() + size_t(y) * size_t(W); }

    bool input(cPlanes& p, int32_t y) const {
        const int32_t* s = reinterpret_cast<const int32_t*>(src->data + size_t(y) * src->rowBytes);
        return takeL(s, sPixel, row(p.cur, y), W);
    }
    // Row means of one level on one row: taps `step` apart, clamped to the stored row.
    void rowPass(cPlanes& p, int level, int32_t y) const {
        const int32_t st = stepOf(level);
        const int32_t* c = row(p.cur, y);
        int32_t* m = row(p.mean[level], y);
        const int32_t xa = std::max(cx0, std::min(st, cx1 + 1)), xb = std::max(xa, std::min(cx1 + 1, W - st));
        auto clamped = [&](int32_t x) { m[x] = (c[std::max(x - st, 0)] + c[x] + c[std::min(x + st, W - 1)]) / 3; };
        for (int32_t x = cx0; x < xa; ++x) clamped(x);
        meanOfThree(c + xa - st, c + xa, c + xa + st, m + xa, xb - xa);
        for (int32_t x = xb; x <= cx1; ++x) clamped(x);
    }
    // Column means of one level on one covered row: the detail's shrunk value joins the sum, the
    // mean becomes the next level's input.
    void columnPass(cPlanes& p, int level, int32_t y) const {
        const int32_t st = stepOf(level);
        const size_t at = size_t(cx0);
        const int32_t* up = row(p.mean[level], std::max(y - st, 0)) + at;
        const int32_t* mid = row(p.mean[level], y) + at;
        const int32_t* down = row(p.mean[level], std::min(y + st, H - 1)) + at;
        shrinkLine(up, mid, down, row(p.cur, y) + at, row(p.sum, y) + at, int32_t(T[level]), level == 0,
                   cx1 - cx0 + 1);
    }
    // The result on one covered row: residual plus the shrunk details in L (or its mix with the
    // input), chroma from src.
    void output(cPlanes& p, int32_t y) const {
        const int32_t* s = reinterpret_cast<const int32_t*>(src->data + size_t(y) * src->rowBytes);
        int32_t* d = reinterpret_cast<int32_t*>(dst->data + size_t(y) * dst->rowBytes);
        const int32_t* c = row(p.cur, y);
        const int32_t* sum = row(p.sum, y);
        auto write = [&](auto L) {
            for (int32_t x = fx0; x <= fx1; ++x) {
                int32_t* q = d + size_t(x) * dPixel;
                const int32_t* in = s + size_t(x) * sPixel;
                q[0] = L(in[0], c[x] + sum[x]);
                q[1] = in[1];
                q[2] = in[2];
            }
        };
        if (mix != nullptr)
            write([m = *mix](int32_t input, int32_t shrunk) { return m.L(input, shrunk); });
        else
            write([](int32_t, int32_t shrunk) { return shrunk; });
    }
    void stage(cPlanes& p, int k, int32_t y) const {
        if (k > 0 && y >= cy0 && y <= cy1) columnPass(p, k - 1, y);
        if (k < levels)
            rowPass(p, k, y);
        else if (y >= oy0 && y <= oy1)
            output(p, y);
    }

    // One front: the stages it has run, as intervals that grow at one end.
    struct cFront {
        explicit cFront(cPlanes& p) : p(p) {}
        cPlanes& p;
        cRows done[kMaxLevels + 2];
        int32_t a = 0, b = -1;  // covered rows claimed
    };
    // Extends the front by the covered rows [a, b] next to those it holds. False when an input
    // sample is out of range (nothing more is written then).
    bool extend(cFront& f, int32_t a, int32_t b) {
        if (f.a > f.b) {
            f.a = a, f.b = b;
        } else {
            f.a = std::min(f.a, a), f.b = std::max(f.b, b);
        }
        cRows want[kMaxLevels + 2];
        need(f.a, f.b, want);
        // The rows of `want` not yet in `done`: one interval below, one above.
        auto fresh = [&](int i, const auto& body) {
            const cRows w = want[i], d = f.done[i];
            bool ok = true;
            if (d.lo > d.hi) {
                for (int32_t y = w.lo; y <= w.hi && ok; ++y) ok = body(y);
            } else {
                for (int32_t y = w.lo; y < d.lo && ok; ++y) ok = body(y);
                for (int32_t y = d.hi + 1; y <= w.hi && ok; ++y) ok = body(y);
            }
            f.done[i] = w;
            return ok;
        };
        // Rows outside the covered ones keep their input at every level; covered rows get theirs
        // from the column pass before.
        if (!fresh(levels + 1, [&](int32_t y) { return input(f.p, y); })) {
            outside.store(true, std::memory_order_relaxed);
            return false;
        }
        if (outside.load(std::memory_order_relaxed)) return false;
        for (int k = 0; k <= levels; ++k)
            fresh(k, [&](int32_t y) {
                stage(f.p, k, y);
                return true;
            });
        return true;
    }
};

// Strips of covered rows claimed from both ends: the calling thread's front from the top, one
// helper's from the bottom. One word, so that a strip goes to exactly one front.
class cStrips {
public:
    // Strips [first, end).
    cStrips(int32_t first, int32_t end) : ends(uint64_t(uint32_t(first)) | (uint64_t(uint32_t(end)) << 32)) {}
    // The next strip from the top (or from the bottom), or -1 when none is left. `atLeast`: only if
    // that many strips are left.
    int32_t take(bool fromTop, int32_t atLeast = 1) {
        uint64_t w = ends.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t top = uint32_t(w), bottom = uint32_t(w >> 32);
            if (int64_t(bottom) - int64_t(top) < atLeast) return -1;
            const uint64_t next = fromTop ? w + 1 : w - (uint64_t(1) << 32);
            if (ends.compare_exchange_weak(w, next, std::memory_order_relaxed)) return int32_t(fromTop ? top : bottom - 1);
        }
    }

private:
    std::atomic<uint64_t> ends;  // next strip from the top (low half), one past the last left (high half)
};

}  // namespace

bool waveletShrinkFast(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const int64_t* T, int levels,
                       int32_t view, const cWaveletMix* mix, int32_t splitAt) {
    if (!ops::fastEnabled() || view > 0 || levels < 1 || levels > kMaxLevels) return false;
    if (!ops::usable(src) || !ops::usable(dst) || src->sampling != 1 || dst->sampling != 1) return false;
    if (!(src->outerRect == dst->outerRect) || src->bytesPerSample != 4 || dst->bytesPerSample != 4 ||
        src->bytesPerPixel < 12 || dst->bytesPerPixel < 12 || src->data == dst->data)
        return false;
    for (int i = 0; i < levels; ++i)
        if (T[i] < 0 || T[i] > kThresholdLimit) return false;
    const KERNEL::cRect o = src->outerRect, r = src->innerRect;
    cShrink w{src, dst, T, levels, mix};
    // The area the levels cover, relative to the stored origin, both ends included: the frame plus
    // the column and row after it where they are stored.
    w.W = o.width(), w.H = o.height();
    w.cx0 = std::max<int32_t>(r.x0, o.x0) - o.x0, w.cx1 = std::min<int32_t>(r.x1, o.x1 - 1) - o.x0;
    w.cy0 = std::max<int32_t>(r.y0, o.y0) - o.y0, w.cy1 = std::min<int32_t>(r.y1, o.y1 - 1) - o.y0;
    if (w.cx0 > w.cx1 || w.cy0 > w.cy1 || r.x1 <= r.x0 || r.y1 <= r.y0) return false;
    w.fx0 = std::clamp<int32_t>(r.x0 - o.x0, 0, w.W - 1), w.fx1 = std::clamp<int32_t>(r.x1 - 1 - o.x0, 0, w.W - 1);
    w.oy0 = std::clamp<int32_t>(r.y0 - o.y0, 0, w.H - 1), w.oy1 = std::clamp<int32_t>(r.y1 - 1 - o.y0, 0, w.H - 1);
    w.sPixel = src->bytesPerPixel / 4, w.dPixel = dst->bytesPerPixel / 4;

    const int32_t covered = w.cy1 - w.cy0 + 1;
    const int32_t strips = (covered + kStripRows - 1) / kStripRows;
    KERNEL::cWorkerPool* pool = ops::fastPaths().pool;
    const int64_t work = int64_t(covered) * (w.cx1 - w.cx0 + 1) * levels;
    const bool shared = pool != nullptr && pool->Threads() >= 2 && work >= ops::kMinParallelWork &&
                        covered >= kMinSecondFrontRows;
    const int fronts = shared || splitAt >= 0 ? 2 : 1;
    // The calling thread's planes, named here: a helper's front uses them too.
    std::vector<cPlanes>& planes = tPlanes;
    if (planes.size() < size_t(fronts)) planes.resize(size_t(fronts));
    const size_t plane = size_t(w.W) * size_t(w.H);
    for (int i = 0; i < fronts; ++i) {
        cPlanes& p = planes[size_t(i)];
        for (auto* v : {&p.cur, &p.sum}) if (v->size() < plane) v->resize(plane);
        for (int k = 0; k < levels; ++k) if (p.mean[k].size() < plane) p.mean[k].resize(plane);
    }
    auto stripRows = [&](int32_t s, int32_t& a, int32_t& b) {
        a = w.cy0 + s * kStripRows;
        b = std::min(a + kStripRows - 1, w.cy1);
    };
    // Runs a front over the strips it takes, from the top or from the bottom.
    auto runFront = [&](cStrips& left, cPlanes& p, bool fromTop, int32_t atLeast) {
        cShrink::cFront f(p);
        for (int32_t s = left.take(fromTop, atLeast); s >= 0; s = left.take(fromTop)) {
            int32_t a = 0, b = 0;
            stripRows(s, a, b);
            if (!w.extend(f, a, b)) return;
        }
    };
    if (splitAt >= 0) {
        // Both fronts on this thread, meeting at strip `splitAt`: the seam a helper's front makes.
        const int32_t m = std::min(splitAt, strips);
        cStrips upper(0, m), lower(m, strips);
        runFront(upper, planes[0], true, 1);
        if (!w.outside.load(std::memory_order_relaxed)) runFront(lower, planes[1], false, 1);
    } else if (!shared) {
        cStrips all(0, strips);
        runFront(all, planes[0], true, 1);
    } else {
        cStrips left(0, strips);
        std::atomic<bool> bottomTaken{false};
        const int32_t minStrips = (kMinSecondFrontRows + kStripRows - 1) / kStripRows;
        pool->parallelSection([&](KERNEL::cWorkerPool::cSection& s) {
            if (s.part == 0)
                runFront(left, planes[0], true, 1);
            else if (!bottomTaken.exchange(true, std::memory_order_relaxed))
                runFront(left, planes[1], false, minStrips);
        });
    }
    return !w.outside.load(std::memory_order_relaxed);
}

}  // namespace step2
