// The median and the rank range filter of the working class over planar bin lines, rows shared by
// the worker pool. Same windows, edge rule, bins, ranks and thresholds as the general walk in
// Histogram.h, so the same output bits; a window's quantiles depend only on its samples, so any
// exact way of counting them gives the general walk's result.
//
// Cost per output pixel: windows up to 7 x 7 at 8 bits or fewer go through a sorting network, 32
// positions at a time, and up to 5 x 5 at 9 bits, 16 at a time (a fixed cost per radius): each
// column sorted once per row, the window's columns merged. The mask form's ranks, when both lie
// within 8 of an end of windows 5 x 5 to 15 x 15 at 8 bits or fewer, come from merging the
// columns' few smallest (or largest) in groups of 1, 2, 4 and 8 columns. Up to
// 15 x 15 at 8 bits or fewer, cumulative byte counts per stored column and per window: the same
// vector operations per position at every radius and content. At 9 bits, radius 3 (to 5 for the rank range) slides one row's
// histogram by the column that leaves and the one that enters (2n bins per position, two
// neighbouring rows side by side). Above these, every stored column keeps its own histogram of the
// n rows, which slides down by one sample per row. The window's coarse histogram (16 fine bins
// each) moves by adding the entering column's and subtracting the leaving one's, each quantile
// moves by the two columns' counts at or below it, and only the fine bins of the coarse bin a
// quantile lies in are brought up to date: a fixed number of vector operations per position
// whatever the radius, plus n coarse columns once per row.
//
// Medians from radius 3 on at 9 bits or fewer go by stretches of rows: a stretch whose samples fill
// few bins takes the byte counts (with 16-bit windows past 255 samples), a lane for each bin it
// holds, the others counts found through coarse ones: per column the counts at or below each bin
// within each vector of bins and at each vector's end, so that a position updates one vector per
// column and per quantile whatever the radius or the spread of the samples.
//
// The rank range's mask form tracks only the high and low ranks and writes only the mask: the
// result it would have written to channel 0 is overwritten by the mask anyway.
#pragma once

#include <cstdint>

#include "kernel/ops/Histogram.h"

namespace KERNEL::ops {

// The window's counts are kept in 16 bits up to this radius (its n * n samples must fit), in 32
// bits beyond.
constexpr int32_t kSegmentMaxRadius = 127;
constexpr int32_t kSortingNetworkRadius = 2;
// On byte lanes (8 bits or fewer) the network, twice as wide, is the cheaper one up to 7 x 7.
constexpr int32_t kByteNetworkRadius = 3;
// Windows of at most 255 samples count in bytes (8 histogram bits or fewer).
constexpr int32_t kByteCountRadius = 7;
// The slide costs 2n bins per position, the column walk a fixed amount per quantile: three
// quantiles (rank range) make the slide the cheaper one a little further.
constexpr int32_t kSlideMaxRadius = 3;
constexpr int32_t kSlideMaxRankRadius = 5;
// Medians from this radius on take cumulative counts found through coarse ones (any radius, 9 bits
// or fewer).
constexpr int32_t kGuidedMedianRadius = 3;

struct cHistogramJob {
    int32_t r = 1;        // window radius in stored pixels, 1 .. kMaxRadius
    int32_t channel = 0;  // the filtered channel, 0 .. 2
    int32_t bits = 8;
    bool rankRange = false;  // false: thresholded median
    int32_t high = 1, low = 1;  // rank range: the ranks, already held to 1 .. n * n
    int64_t limit = 0;          // threshold * 256
    bool mask = false;          // rank range: channel 0 receives the spread mask, and nothing else
    int64_t maskLimit = 0;
};

// Runs the job over the frame of `recv` (margins already applied) into `dst`. Returns false, having
// written nothing, when the fast path does not cover the blocks (then the general walk runs).
bool histogramFast(cPixelBlock* recv, cPixelBlock* dst, const cHistogramJob& job);

// The job on its channel and on `channel2` (not in mask mode), the two walked side by side: the
// same result as the job run on each channel in turn.
bool histogramPairFast(cPixelBlock* recv, cPixelBlock* dst, const cHistogramJob& job, int32_t channel2);

inline bool medianFast(cPixelBlock* recv, cPixelBlock* dst, int32_t r, int32_t channel, int32_t bits, int64_t limit) {
    cHistogramJob job;
    job.r = r;
    job.channel = channel;
    job.bits = bits;
    job.limit = limit;
    return histogramFast(recv, dst, job);
}

inline bool medianPairFast(cPixelBlock* recv, cPixelBlock* dst, int32_t r, int32_t channel1, int32_t channel2,
                           int32_t bits, int64_t limit) {
    cHistogramJob job;
    job.r = r;
    job.channel = channel1;
    job.bits = bits;
    job.limit = limit;
    return histogramPairFast(recv, dst, job, channel2);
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
