// The median and the rank range filter of the working class over planar bin lines, rows shared by
// the worker pool. Same windows, edge rule, bins, ranks and thresholds as the general walk in
// Histogram.h, so the same output bits; a window's quantiles depend only on its samples, so any
// exact way of counting them gives the general walk's result.
//
// Cost per output pixel: windows up to 5 x 5 go through a sorting network, 16 positions at a time
// (a fixed cost per radius); radii 3 to 6 slide one row's histogram by the column that leaves and
// the one that enters (2n bins, n = 2r + 1, so linear in r); from kColumnHistogramRadius up every
// stored column keeps its own histogram of the n rows, which slides down by one sample per row, the
// window's coarse histogram (16 fine bins each) moves by adding the entering column's and
// subtracting the leaving one's, and only the fine bins of the coarse bin a rank falls in are
// brought up to date: a fixed number of bins per position whatever the radius, plus n coarse
// columns once per row.
#pragma once

#include <cstdint>

#include "kernel/ops/Histogram.h"

namespace KERNEL::ops {

constexpr int32_t kColumnHistogramRadius = 7;
// Column histograms in 16-bit counts: the window's n * n samples must fit.
constexpr int32_t kSegmentMaxRadius = 127;
constexpr int32_t kSortingNetworkRadius = 2;

struct cHistogramJob {
    int32_t r = 1;        // window radius in stored pixels, 1 .. kMaxRadius
    int32_t channel = 0;  // the filtered channel, 0 .. 2
    int32_t bits = 8;
    bool rankRange = false;  // false: thresholded median
    int32_t high = 1, low = 1;  // rank range: the ranks, already held to 1 .. n * n
    int64_t limit = 0;          // threshold * 256
    bool mask = false;          // rank range: channel 0 receives the spread mask
    int64_t maskLimit = 0;
};

// Runs the job over the frame of `recv` (margins already applied) into `dst`. Returns false, having
// written nothing, when the fast path does not cover the blocks (then the general walk runs).
bool histogramFast(cPixelBlock* recv, cPixelBlock* dst, const cHistogramJob& job);

inline bool medianFast(cPixelBlock* recv, cPixelBlock* dst, int32_t r, int32_t channel, int32_t bits, int64_t limit) {
    cHistogramJob job;
    job.r = r;
    job.channel = channel;
    job.bits = bits;
    job.limit = limit;
    return histogramFast(recv, dst, job);
}

inline bool rankRangeFast(cPixelBlock* recv, cPixelBlock* dst, int32_t r, int32_t channel, int32_t bits, int32_t high,
                          int32_t low, int64_t limit, bool mask, int64_t maskLimit) {
    cHistogramJob job;
    job.r = r;
    job.channel = channel;
    job.bits = bits;
    job.rankRange = true;
    job.high = high;
    job.low = low;
    job.limit = limit;
    job.mask = mask;
    job.maskLimit = maskLimit;
    return histogramFast(recv, dst, job);
}

}  // namespace KERNEL::ops
