#include "kernel/ops/fast/HistogramFast.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kernel/ops/FastPath.h"
#include "kernel/ops/fast/HistogramKernels.h"

namespace KERNEL::ops {
namespace histogram {

thread_local std::vector<uint8_t> tCentreRows[2];
const uint8_t* centreRow(const cContext& cx, int64_t y, int slot) {
    const uint8_t* row = cx.src + size_t(cx.clampY(y)) * cx.srcRow;
    if (!cx.inPlace) return row;
    tCentreRows[slot].assign(row, row + cx.srcRow);
    return tCentreRows[slot].data();
}

}  // namespace histogram

namespace {

using namespace histogram;

bool overlaps(const cPixelBlock* a, const cPixelBlock* b) {
    const uint8_t* a0 = a->data;
    const uint8_t* a1 = a0 + size_t(a->storedRows()) * a->rowBytes;
    const uint8_t* b0 = b->data;
    const uint8_t* b1 = b0 + size_t(b->storedRows()) * b->rowBytes;
    return a0 < b1 && b0 < a1;
}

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
    for (int ch = 0; ch < kC; ++ch) kernel == cKernel::sorting ? sortRowsFor(cx[ch], b, e) : slideRowsFor(cx[ch], b, e);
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
