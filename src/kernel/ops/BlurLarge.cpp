// Iterated box blur (blurLarge) of the working and the 8-bit RGB class.
//
// Separable: P passes along rows, then P along columns, ping-ponging between two copies A and B so
// that no pass reads what it writes. The row phase covers 3 x radius extra rows above and below
// because the column passes read that far. Every position of a pass follows the cursor rule
// (positions outside the stored rectangle read and write the edge pixel); rows and columns that
// clamp to the same stored line compute the same values, so each stored line is done once. A line
// is gathered once with its clamped ends, and the running sum then walks plain pointers.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "kernel/PixelBlock.h"
#include "kernel/ops/BoxBlur.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"

namespace KERNEL {
namespace {

using ops::cAxis;

template <typename T>
inline T sampleAt(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T>
inline void storeAt(uint8_t* p, int32_t v) {
    const T t = T(v);
    std::memcpy(p, &t, sizeof(T));
}

using ops::boxMean;
using ops::cBoxGeometry;

thread_local std::vector<int64_t> tBoxLine;
thread_local std::vector<int64_t> tBoxSums;

// What one pass along rows (kRows) or columns of `rd`'s inner rectangle into `wr` works with, the
// written line widened by e image pixels along the pass direction.
struct cPassFrame {
    int32_t s, n;
    float f;
    uint32_t bpp, bps, rowBytes, wbpp, wbps, wRowBytes;
    // Along the pass: m positions, trailing and leading starts t0 and l0, written from w0.
    int32_t m, t0, l0, w0;
    cAxis along, walong;
    // Across the pass: the frame's lines q0 .. q1 (exclusive).
    int32_t q0, q1;
    cAxis across, wacross;
    // On one grid no two lines write the same stored line, so lines may run in any order.
    bool sameGrid;
};

template <bool kRows>
bool passFrame(cPixelBlock* rd, cPixelBlock* wr, const cBoxGeometry& g, int32_t e, cPassFrame& pf) {
    const int32_t s = rd->sampling;
    const cRect fr = rd->innerRect;
    const cAxis ax = ops::xAxis(rd), ay = ops::yAxis(rd);
    const cAxis wax = ops::xAxis(wr), way = ops::yAxis(wr);
    const int32_t p0 = kRows ? fr.x0 : fr.y0, p1 = kRows ? fr.x1 : fr.y1;
    const int32_t a = int32_t(int64_t(p0) - e), b = int32_t(int64_t(p1) + e);
    pf.m = ops::stepCount(a, b, s);
    if (pf.m <= 0) return false;
    pf.s = s;
    pf.n = g.n;
    pf.f = g.f;
    pf.bpp = rd->bytesPerPixel, pf.bps = rd->bytesPerSample, pf.rowBytes = rd->rowBytes;
    pf.wbpp = wr->bytesPerPixel, pf.wbps = wr->bytesPerSample, pf.wRowBytes = wr->rowBytes;
    pf.along = kRows ? ax : ay, pf.walong = kRows ? wax : way;
    pf.t0 = pf.along.rel(a - g.rr, s);
    pf.l0 = pf.along.rel(a + g.rr, s);
    pf.w0 = pf.walong.rel(a, s);
    // Across: the stored lines the frame's lines clamp to (monotonic, so duplicates are neighbours).
    pf.q0 = kRows ? fr.y0 : fr.x0, pf.q1 = kRows ? fr.y1 : fr.x1;
    pf.across = kRows ? ay : ax, pf.wacross = kRows ? way : wax;
    pf.sameGrid = rd->outerRect == wr->outerRect && rd->sampling == wr->sampling;
    return true;
}

// One stored row read (rowR) into one written (rowW): gathered with its clamped ends into `line`
// (stored indices lo ..), then a running sum walks it. The frame is copied into locals: the stores
// go through byte pointers, which may alias its fields and would otherwise reload them every sample.
template <typename T>
void boxRowLine(const cPixelBlock* rd, cPixelBlock* wr, const cPassFrame& pf, int32_t lo, size_t len, int32_t rowR,
                int32_t rowW, std::vector<int64_t>& line) {
    const uint32_t bpp = pf.bpp, bps = pf.bps, wbpp = pf.wbpp, wbps = pf.wbps;
    const int32_t n = pf.n, m = pf.m, w0 = pf.w0;
    const float f = pf.f;
    const cAxis along = pf.along, walong = pf.walong;
    const uint8_t* src = rd->data + size_t(rowR) * pf.rowBytes;
    const ops::cRun gr = ops::splitRun(lo, int32_t(len), along.size);
    int64_t* L = line.data();
    auto put = [&](const uint8_t* px) {
        L[0] = sampleAt<T>(px);
        L[1] = sampleAt<T>(px + bps);
        L[2] = sampleAt<T>(px + 2 * bps);
        L += 3;
    };
    for (int32_t i = 0; i < gr.before; ++i) put(src);
    const uint8_t* px = src + size_t(gr.first) * bpp;
    for (int32_t i = 0; i < gr.inside; ++i, px += bpp) put(px);
    const uint8_t* lastPx = src + size_t(along.size - 1) * bpp;
    for (int32_t i = 0; i < gr.after; ++i) put(lastPx);

    const int64_t* trail = line.data() + size_t(pf.t0 - lo) * 3;
    const int64_t* lead = line.data() + size_t(pf.l0 - lo) * 3;
    int64_t S0 = 0, S1 = 0, S2 = 0;
    for (int32_t k = 0; k < n; ++k) {
        S0 += trail[3 * k];
        S1 += trail[3 * k + 1];
        S2 += trail[3 * k + 2];
    }
    uint8_t* dstRow = wr->data + size_t(rowW) * pf.wRowBytes;
    const ops::cRun wrun = ops::splitRun(w0, m, walong.size);
    uint8_t* out = dstRow;
    int32_t done = 0;
    auto emit = [&](uint8_t* o) {
        storeAt<T>(o, boxMean(S0, f));
        storeAt<T>(o + wbps, boxMean(S1, f));
        storeAt<T>(o + 2 * wbps, boxMean(S2, f));
        S0 -= trail[0];
        S1 -= trail[1];
        S2 -= trail[2];
        trail += 3;
        lead += 3;
        if (++done < m) {
            S0 += lead[0];
            S1 += lead[1];
            S2 += lead[2];
        }
    };
    for (int32_t i = 0; i < wrun.before; ++i) emit(out);
    out = dstRow + size_t(wrun.first) * wbpp;
    for (int32_t i = 0; i < wrun.inside; ++i, out += wbpp) emit(out);
    out = dstRow + size_t(walong.size - 1) * wbpp;
    for (int32_t i = 0; i < wrun.after; ++i) emit(out);
}

// The pass along rows: the distinct (read, written) stored row pairs, each an independent line.
template <typename T>
void boxRows(cPixelBlock* rd, cPixelBlock* wr, const cPassFrame& pf) {
    const int32_t lo = std::min(pf.t0, pf.l0), hi = std::max(pf.t0 + pf.n - 1 + pf.m, pf.l0 + pf.m);
    const size_t len = size_t(int64_t(hi) - lo + 1);
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (int32_t q = pf.q0; q < pf.q1; q += pf.s) {
        const int32_t rowR = pf.across.clamp(pf.across.rel(q, pf.s));
        const int32_t rowW = pf.wacross.clamp(pf.wacross.rel(q, pf.s));
        if (!pairs.empty() && pairs.back().first == rowR && pairs.back().second == rowW) continue;
        pairs.emplace_back(rowR, rowW);
    }
    auto doRows = [&](int, int32_t pb, int32_t pe) {
        std::vector<int64_t>& line = tBoxLine;
        if (line.size() < len * 3) line.resize(len * 3);
        for (int32_t pi = pb; pi < pe; ++pi)
            boxRowLine<T>(rd, wr, pf, lo, len, pairs[size_t(pi)].first, pairs[size_t(pi)].second, line);
    };
    if (pf.sameGrid)
        ops::parallelItems(int32_t(pairs.size()), 4, int64_t(pf.m) * 6, doRows);
    else
        doRows(0, 0, int32_t(pairs.size()));
}

// Stored columns from .. to (exclusive) of the marked runs: their sums run down together.
template <typename T>
void boxColumnChunk(const cPixelBlock* rd, cPixelBlock* wr, const cPassFrame& pf,
                    const std::vector<std::pair<size_t, size_t>>& runs, size_t from, size_t to,
                    std::vector<int64_t>& sums) {
    const uint32_t bpp = pf.bpp, bps = pf.bps, rowBytes = pf.rowBytes, wbpp = pf.wbpp, wbps = pf.wbps,
                   wRowBytes = pf.wRowBytes;
    const int32_t n = pf.n, m = pf.m, t0 = pf.t0, l0 = pf.l0, w0 = pf.w0;
    const float f = pf.f;
    const cAxis along = pf.along, walong = pf.walong, wacross = pf.wacross;
    const int32_t wcolOffset = pf.across.origin - wacross.origin;
    auto rowPtr = [&](int32_t rel) { return rd->data + size_t(along.clamp(rel)) * rowBytes; };
    sums.assign((to - from) * 3, 0);
    auto each = [&](auto&& fn) {
        for (const auto& [r0, r1] : runs) {
            const size_t c0 = std::max(r0, from), c1 = std::min(r1, to);
            if (c0 < c1) fn(c0, c1);
        }
    };
    for (int32_t k = 0; k < n; ++k) {
        const uint8_t* r = rowPtr(t0 + k);
        each([&](size_t c0, size_t c1) {
            for (size_t c = c0; c < c1; ++c) {
                const uint8_t* px = r + c * bpp;
                int64_t* S = sums.data() + 3 * (c - from);
                S[0] += sampleAt<T>(px);
                S[1] += sampleAt<T>(px + bps);
                S[2] += sampleAt<T>(px + 2 * bps);
            }
        });
    }
    for (int32_t j = 0; j < m; ++j) {
        uint8_t* wRow = wr->data + size_t(walong.clamp(w0 + j)) * wRowBytes;
        const uint8_t* tRow = rowPtr(t0 + j);
        const uint8_t* lRow = rowPtr(l0 + j + 1);
        const bool more = j + 1 < m;
        each([&](size_t c0, size_t c1) {
            int64_t* S = sums.data() + 3 * (c0 - from);
            const uint8_t* tp = tRow + c0 * bpp;
            const uint8_t* lp = lRow + c0 * bpp;
            for (size_t c = c0; c < c1; ++c, S += 3, tp += bpp, lp += bpp) {
                const int32_t wc = wacross.clamp(int32_t(c) + wcolOffset);
                uint8_t* o = wRow + size_t(wc) * wbpp;
                storeAt<T>(o, boxMean(S[0], f));
                storeAt<T>(o + wbps, boxMean(S[1], f));
                storeAt<T>(o + 2 * wbps, boxMean(S[2], f));
                S[0] -= sampleAt<T>(tp);
                S[1] -= sampleAt<T>(tp + bps);
                S[2] -= sampleAt<T>(tp + 2 * bps);
                if (more) {
                    S[0] += sampleAt<T>(lp);
                    S[1] += sampleAt<T>(lp + bps);
                    S[2] += sampleAt<T>(lp + 2 * bps);
                }
            }
        });
    }
}

// The pass along columns: the distinct stored columns (read and written columns coincide when both
// blocks share the grid, always for A and B), in contiguous runs so the inner loop walks plain
// pointers; chunks of columns are independent and run on the worker pool.
template <typename T>
void boxColumns(cPixelBlock* rd, cPixelBlock* wr, const cPassFrame& pf) {
    const size_t cols = size_t(pf.across.size);
    std::vector<uint8_t> mark(cols, 0);
    for (int32_t q = pf.q0; q < pf.q1; q += pf.s) mark[size_t(pf.across.clamp(pf.across.rel(q, pf.s)))] = 1;
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t c = 0; c < cols;) {
        if (!mark[c]) {
            ++c;
            continue;
        }
        size_t e2 = c;
        while (e2 < cols && mark[e2]) ++e2;
        runs.emplace_back(c, e2);
        c = e2;
    }
    constexpr size_t kChunk = 32;
    auto doColumns = [&](int, int32_t kb, int32_t ke) {
        boxColumnChunk<T>(rd, wr, pf, runs, size_t(kb) * kChunk, std::min(cols, size_t(ke) * kChunk), tBoxSums);
    };
    const int32_t chunks = int32_t((cols + kChunk - 1) / kChunk);
    if (pf.sameGrid)
        ops::parallelItems(chunks, 1, int64_t(kChunk) * pf.m * 6, doColumns);
    else
        doColumns(0, 0, chunks);
}

template <typename T, bool kRows>
void boxPass(cPixelBlock* rd, cPixelBlock* wr, const cBoxGeometry& g, int32_t e) {
    cPassFrame pf{};
    if (!passFrame<kRows>(rd, wr, g, e, pf)) return;
    if constexpr (kRows)
        boxRows<T>(rd, wr, pf);
    else
        boxColumns<T>(rd, wr, pf);
}

}  // namespace

// Shared by both classes; T is the sample type.
template <typename T>
void boxBlurLarge(cPixelBlock* self, float sigma, cPixelBlock* destination, cMargin margin) {
    if (!ops::usable(self) || !ops::usable(destination)) return;
    const cBoxGeometry g = ops::boxGeometry(sigma, self->sampling, ops::kMaxRadius);
    ops::BlockPtr A = ops::lockedClone(self);
    ops::BlockPtr B = ops::lockedClone(destination);
    cPixelBlock* rd = A.get();
    cPixelBlock* wr = B.get();
    {
        const int64_t dy = int64_t(margin.dy) + 3 * int64_t(g.rr);
        ops::cMarginScope scopeA({self, destination}, margin.dx, ops::saturate32(dy));
        ops::cMarginScope scopeB({A.get(), B.get()}, margin.dx, ops::saturate32(dy));
        for (int32_t k = 1; k <= g.passes; ++k) {
            boxPass<T, true>(rd, wr, g, (g.passes - k) * g.rr);
            std::swap(rd, wr);
        }
    }
    ops::cMarginScope scopeA({self, destination}, margin.dx, margin.dy);
    ops::cMarginScope scopeB({A.get(), B.get()}, margin.dx, margin.dy);
    for (int32_t k = 1; k <= g.passes; ++k) {
        boxPass<T, false>(rd, wr, g, (g.passes - k) * g.rr);
        std::swap(rd, wr);
    }
    // rd now holds the last written block.
    const cRect area = destination->innerRect;
    cPixelBlock::copyRegion(rd, destination, area.x0, area.y0, area.x0, area.y0, area);
}

void cRGB32PixelBlock::blurLarge(float sigma, cPixelBlock* destination, cMargin margin) {
    boxBlurLarge<int32_t>(this, sigma, destination, margin);
}

// The 8-bit class runs the same iterated box on its bytes; a box mean of bytes stays in 0..255.
void cRGBPixelBlock::blurLarge(float sigma, cPixelBlock* destination, cMargin margin) {
    boxBlurLarge<uint8_t>(this, sigma, destination, margin);
}

}  // namespace KERNEL
