#include "steps/fast/Step1Fast.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "kernel/PixelBlock.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"
#include "kernel/ops/fast/HistogramFast.h"

namespace steps::fast {
namespace {

using KERNEL::ops::clampIndex;
using step1::cellStart;
using step1::kGrid;

bool workingBlock(const KERNEL::cPixelBlock* b) {
    return KERNEL::ops::usable(b) && b->sampling == 1 && b->bytesPerSample == 4 && b->bytesPerPixel >= 12 &&
           b->bytesPerPixel % 4 == 0 && b->rowBytes % 4 == 0;
}

bool disjoint(const KERNEL::cPixelBlock* a, const KERNEL::cPixelBlock* b) {
    const uint8_t* a1 = a->data + size_t(a->storedRows()) * a->rowBytes;
    const uint8_t* b1 = b->data + size_t(b->storedRows()) * b->rowBytes;
    return a1 <= b->data || b1 <= a->data;
}

// Where the passes of step 1 go on the stored pixels: an image position reads and writes the stored
// pixel it clamps to (the cursor rule), so a pass that revisits a stored pixel is walked once per
// stored pixel wherever a revisit changes nothing.
struct cGeometry {
    int32_t W = 0, H = 0, ox = 0, oy = 0;  // stored size, image position of stored (0, 0)
    KERNEL::cRect F{};                     // the frame
    bool cells = false;                    // grid cells start inside the frame on both axes
    int32_t cx0 = 0, cxEnd = 0, cy0 = 0, cyEnd = 0;  // the cells cover [cx0, cxEnd) x [cy0, cyEnd)
    int32_t bx0 = 0, bx1 = 0, by0 = 0, by1 = 0;      // stored box (inclusive) the passes read

    explicit cGeometry(const KERNEL::cPixelBlock& b) : F(b.innerRect) {
        W = b.storedColumns();
        H = b.storedRows();
        ox = b.outerRect.x0;
        oy = b.outerRect.y0;
        cx0 = cellStart(F.x0);
        cy0 = cellStart(F.y0);
        cells = F.x0 < F.x1 && F.y0 < F.y1 && cx0 < F.x1 && cy0 < F.y1;
        cxEnd = cells ? cx0 + (F.x1 - cx0 + kGrid - 1) / kGrid * kGrid : cx0;
        cyEnd = cells ? cy0 + (F.y1 - cy0 + kGrid - 1) / kGrid * kGrid : cy0;
        // The cells reach one pixel across their outer edges, the speck pass one around the frame.
        bx0 = col(int64_t(cells ? std::min(cx0, int32_t(F.x0)) : F.x0) - 1);
        bx1 = col(cells ? std::max(cxEnd, int32_t(F.x1)) : F.x1);
        by0 = row(int64_t(cells ? std::min(cy0, int32_t(F.y0)) : F.y0) - 1);
        by1 = row(cells ? std::max(cyEnd, int32_t(F.y1)) : F.y1);
    }
    int32_t col(int64_t x) const { return clampIndex(x - ox, W); }
    int32_t row(int64_t y) const { return clampIndex(y - oy, H); }
};

// L of the stored box, one plane laid out like the block (W per row), and the snapshot a pass
// reads from while it writes the plane. Thread scratch: kept from tile to tile.
struct cPlanes {
    int32_t* L;
    int32_t* snap;
    size_t W;
    int32_t* at(int32_t* p, int32_t row) const { return p + size_t(row) * W; }
};
cPlanes planesFor(const cGeometry& g) {
    thread_local std::vector<int32_t> memory;
    const size_t plane = size_t(g.W) * size_t(g.H);
    if (memory.size() < 2 * plane) memory.resize(2 * plane);
    return {memory.data(), memory.data() + plane, size_t(g.W)};
}

// The merge over one stored row's frame columns [c0, c1]: L the input's, a and b the median held
// near the input's by the limit. Apart, the input is s and the median already in d; in place
// (kInPlace), d is the input and s the median's block. Revisits (clamped frame positions) give the
// same values, so each stored pixel is done once. With `L`, L goes there rather than into dst.
// kStep: samples per pixel when known at compile time (the working blocks' 3), else 0.
template <int kStep, bool kMedian, bool kPlane, bool kInPlace, class T>
NOCTIVA_LINE_CLONES void mergeLine(const int32_t* __restrict s, int32_t* __restrict d, size_t sStep, size_t dStep,
                                   int32_t n, T limit, int32_t* __restrict L) {
    static_assert(kMedian || !kInPlace, "in place, a merge without a median changes nothing");
    const size_t ss = kStep != 0 ? size_t(kStep) : sStep, ds = kStep != 0 ? size_t(kStep) : dStep;
    for (int32_t x = 0; x < n; ++x) {
        const int32_t* sp = s + size_t(x) * ss;
        int32_t* dp = d + size_t(x) * ds;
        if constexpr (kPlane)
            L[x] = kInPlace ? dp[0] : sp[0];
        else if constexpr (!kInPlace)
            dp[0] = sp[0];
        if constexpr (kInPlace) {
            dp[1] = int32_t(step1::heldChroma<T>(dp[1], sp[1], limit));
            dp[2] = int32_t(step1::heldChroma<T>(dp[2], sp[2], limit));
        } else {
            dp[1] = kMedian ? int32_t(step1::heldChroma<T>(sp[1], dp[1], limit)) : sp[1];
            dp[2] = kMedian ? int32_t(step1::heldChroma<T>(sp[2], dp[2], limit)) : sp[2];
        }
    }
}
// True when the a and b of src and dst over n pixels lie within +-2^29 (32-bit held chroma).
constexpr int32_t kNarrowChroma = 1 << 29;
template <int kStep>
NOCTIVA_LINE_CLONES bool narrowChroma(const int32_t* s, const int32_t* d, size_t sStep, size_t dStep, int32_t n) {
    const size_t ss = kStep != 0 ? size_t(kStep) : sStep, ds = kStep != 0 ? size_t(kStep) : dStep;
    // Offset by 2^29, every narrow sample lies below 2^30 unsigned.
    uint32_t wide = 0;
    for (int32_t x = 0; x < n; ++x)
        wide |= (uint32_t(s[size_t(x) * ss + 1]) + kNarrowChroma) | (uint32_t(s[size_t(x) * ss + 2]) + kNarrowChroma) |
                (uint32_t(d[size_t(x) * ds + 1]) + kNarrowChroma) | (uint32_t(d[size_t(x) * ds + 2]) + kNarrowChroma);
    return wide < (uint32_t(1) << 30);
}
template <bool kMedian, bool kPlane, bool kInPlace>
void mergeRowOf(const int32_t* s, int32_t* d, size_t sStep, size_t dStep, int32_t n, int64_t limit, int32_t* L) {
    const bool three = sStep == 3 && dStep == 3;
    if (kMedian && (three ? narrowChroma<3>(s, d, 3, 3, n) : narrowChroma<0>(s, d, sStep, dStep, n))) {
        // Any limit from 2^30 on keeps every median of such samples.
        const int32_t narrow = int32_t(std::min<int64_t>(limit, int64_t(1) << 30));
        if (three)
            mergeLine<3, kMedian, kPlane, kInPlace, int32_t>(s, d, 3, 3, n, narrow, L);
        else
            mergeLine<0, kMedian, kPlane, kInPlace, int32_t>(s, d, sStep, dStep, n, narrow, L);
        return;
    }
    if (three)
        mergeLine<3, kMedian, kPlane, kInPlace, int64_t>(s, d, 3, 3, n, limit, L);
    else
        mergeLine<0, kMedian, kPlane, kInPlace, int64_t>(s, d, sStep, dStep, n, limit, L);
}
// In place, s is the median's row and d the input's (a merge without a median is then only the
// plane's L, which the caller takes).
void mergeRow(const int32_t* s, int32_t* d, size_t sStep, size_t dStep, int32_t c0, int32_t c1,
              const step1::ChromaMedian& cm, bool median, bool inPlace, int32_t* L) {
    const int32_t n = c1 - c0 + 1;
    s += size_t(c0) * sStep;
    d += size_t(c0) * dStep;
    // Without a limit the median stands: a limit past any difference of two samples.
    const int64_t limit = cm.limited ? cm.limit : int64_t(1) << 40;
    if (inPlace)
        L != nullptr ? mergeRowOf<true, true, true>(s, d, sStep, dStep, n, limit, L + c0)
                     : mergeRowOf<true, false, true>(s, d, sStep, dStep, n, limit, nullptr);
    else if (L != nullptr)
        median ? mergeRowOf<true, true, false>(s, d, sStep, dStep, n, limit, L + c0)
               : mergeRowOf<false, true, false>(s, d, sStep, dStep, n, limit, L + c0);
    else
        median ? mergeRowOf<true, false, false>(s, d, sStep, dStep, n, limit, nullptr)
               : mergeRowOf<false, false, false>(s, d, sStep, dStep, n, limit, nullptr);
}

// L of dst's stored pixels [c0, c1] of one row into the plane's row, and back.
NOCTIVA_LINE_CLONES void takeL(const int32_t* __restrict d, size_t step, int32_t c0, int32_t c1, int32_t* __restrict L) {
    for (int32_t x = c0; x <= c1; ++x) L[x] = d[size_t(x) * step];
}
// Packed pixels of three int32: eight L at a time through lane shuffles of whole pixels.
typedef int32_t cWords8 __attribute__((vector_size(32)));
NOCTIVA_LINE_CLONES void putL(const int32_t* __restrict L, int32_t c0, int32_t c1, int32_t* __restrict d, size_t step) {
    int32_t x = c0;
    if (step == 3)
        for (; x + 8 <= c1 + 1; x += 8) {
            cWords8 l, w0, w1, w2;
            int32_t* p = d + size_t(x) * 3;
            std::memcpy(&l, L + x, sizeof l);
            std::memcpy(&w0, p, sizeof w0);
            std::memcpy(&w1, p + 8, sizeof w1);
            std::memcpy(&w2, p + 16, sizeof w2);
            // Word w of the 24 is L of pixel w / 3 where w % 3 == 0 (lane 8 + k of a shuffle is l[k]).
            w0 = __builtin_shufflevector(w0, l, 8, 1, 2, 9, 4, 5, 10, 7);
            w1 = __builtin_shufflevector(w1, l, 0, 11, 2, 3, 12, 5, 6, 13);
            w2 = __builtin_shufflevector(w2, l, 0, 1, 14, 3, 4, 15, 6, 7);
            std::memcpy(p, &w0, sizeof w0);
            std::memcpy(p + 8, &w1, sizeof w1);
            std::memcpy(p + 16, &w2, sizeof w2);
        }
    for (; x <= c1; ++x) d[size_t(x) * step] = L[x];
}

// One edge rule over a line of positions: a, b, c from the snapshot, the new values into the
// plane's rows outA and outB (distinct rows).
template <class T>
NOCTIVA_LINE_CLONES void edgeLine(const int32_t* __restrict a, const int32_t* __restrict b, const int32_t* __restrict c,
                                  int32_t* __restrict outA, int32_t* __restrict outB, int32_t n, T soft, T hard) {
    for (int32_t i = 0; i < n; ++i) {
        const step1::cEdgeOutcome<T> o = step1::edgeOutcome<T>(a[i], b[i], c[i], soft, hard);
        outA[i] = o.writeA ? int32_t(o.a) : outA[i];
        outB[i] = o.writeB ? int32_t(o.b) : outB[i];
    }
}

// The rule at single positions, in the reference's order (a written before b: where both are one
// pixel, b wins).
template <class T>
inline void edgeAt(int32_t a, int32_t b, int32_t c, int32_t& outA, int32_t& outB, T soft, T hard) {
    const step1::cEdgeOutcome<T> o = step1::edgeOutcome<T>(a, b, c, soft, hard);
    if (o.writeA) outA = int32_t(o.a);
    if (o.writeB) outB = int32_t(o.b);
}

// The stored rows the row pass reads (each cell edge's two rows and the row across it), and the
// stored columns of its cells: only those go into its snapshot, taken as the plane is built.
struct cRowPassReads {
    std::vector<char> rows;
    int32_t c0 = 0, c1 = -1;
    explicit cRowPassReads(const cGeometry& g) : rows(size_t(g.H), 0) {
        if (!g.cells) return;
        c0 = g.col(g.cx0);
        c1 = g.col(int64_t(g.cxEnd) - 1);
        for (int32_t cy = g.cy0; cy < g.F.y1; cy += kGrid)
            for (int32_t k : {-1, 0, 1, 6, 7, 8}) rows[size_t(g.row(int64_t(cy) + k))] = 1;
    }
    void snapshot(const cPlanes& p, int32_t r) const {
        if (rows[size_t(r)] && c0 <= c1)
            std::memcpy(p.at(p.snap, r) + c0, p.at(p.L, r) + c0, sizeof(int32_t) * size_t(c1 - c0 + 1));
    }
};

// Edges between rows: the top two and bottom two rows of every cell, reading the snapshot the
// plane's building took. Along a row every stored column is done once: revisits of a clamped
// column read and write the same values.
template <class T>
void rowPass(const cGeometry& g, const cPlanes& p, T soft, T hard) {
    const int32_t c0 = g.col(g.cx0), c1 = g.col(int64_t(g.cxEnd) - 1), n = c1 - c0 + 1;
    auto rule = [&](int32_t ra, int32_t rb, int32_t rc) {
        const int32_t* a = p.at(p.snap, ra) + c0;
        const int32_t* b = p.at(p.snap, rb) + c0;
        const int32_t* c = p.at(p.snap, rc) + c0;
        int32_t* outA = p.at(p.L, ra) + c0;
        int32_t* outB = p.at(p.L, rb) + c0;
        if (ra != rb) {
            edgeLine<T>(a, b, c, outA, outB, n, soft, hard);
            return;
        }
        for (int32_t i = 0; i < n; ++i) edgeAt<T>(a[i], b[i], c[i], outA[i], outB[i], soft, hard);
    };
    // Top edge then bottom edge of each cell row, in the reference's order: where clamped rows
    // coincide, the later write wins as there.
    auto cellRow = [&](int32_t cy) {
        rule(g.row(cy), g.row(int64_t(cy) + 1), g.row(int64_t(cy) - 1));
        rule(g.row(int64_t(cy) + 7), g.row(int64_t(cy) + 6), g.row(int64_t(cy) + 8));
    };
    // A cell row whose rows are all stored rows of its own writes only its own four and reads the
    // snapshot: such rows go in any order, on the pool. Only the cell rows at the block's top and
    // bottom edges clamp, and those keep their order on this thread.
    const int32_t count = (g.F.y1 - g.cy0 + kGrid - 1) / kGrid;
    auto own = [&](int32_t i) {
        const int64_t cy = int64_t(g.cy0) + int64_t(i) * kGrid;
        return cy - 1 - g.oy >= 0 && cy + 8 - g.oy <= int64_t(g.H) - 1;
    };
    int32_t first = 0, last = count;
    while (first < count && !own(first)) ++first;
    while (last > first && !own(last - 1)) --last;
    for (int32_t i = 0; i < first; ++i) cellRow(g.cy0 + i * kGrid);
    KERNEL::ops::parallelItems(last - first, 2, 4 * int64_t(n), [&](int, int32_t b, int32_t e) {
        for (int32_t i = first + b; i < first + e; ++i) cellRow(g.cy0 + i * kGrid);
    });
    for (int32_t i = last; i < count; ++i) cellRow(g.cy0 + i * kGrid);
}

// Edges between columns of 8 rows at once, a lane per row: q holds the rows' snapshots, taps six
// stored columns per cell (c, a, b on the left edge, b, a, c on the right). A cell whose taps are
// stored columns of its own writes only its own four, so its lanes go in any order; the others
// (taps clamped at the block's edge) go row by row in the cells' order, as a single row does.
// Its lambdas are inlined, so the note on returning 32-byte vectors without AVX does not concern them.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef int32_t cRows8 __attribute__((vector_size(32)));
constexpr int32_t kBandRows = 8;
NOCTIVA_LINE_CLONES void columnEdges8(int32_t* const* __restrict out, const int32_t* const* __restrict q,
                                      const int32_t* taps, size_t count, int32_t soft, int32_t hard) {
    const cRows8 s = cRows8{} + soft, h = cRows8{} + hard;
    auto column = [&](int32_t k) {
        cRows8 v;
        for (int32_t i = 0; i < kBandRows; ++i) v[i] = q[i][k];
        return v;
    };
    auto edge = [&](int32_t ka, int32_t kb, int32_t kc) {
        const cRows8 a = column(ka), b = column(kb);
        const step1::cEdgeOutcome<cRows8> o = step1::edgeOutcome<cRows8>(a, b, column(kc), s, h);
        const cRows8 A = o.writeA ? o.a : a, B = o.writeB ? o.b : b;
        for (int32_t i = 0; i < kBandRows; ++i) {
            out[i][ka] = A[i];
            out[i][kb] = B[i];
        }
    };
    for (size_t t = 0; t < count; t += 6) {
        const int32_t* k = taps + t;
        if (k[1] == k[0] + 1 && k[2] == k[0] + 2 && k[3] == k[0] + 7 && k[4] == k[0] + 8 && k[5] == k[0] + 9) {
            edge(k[1], k[2], k[0]);
            edge(k[4], k[3], k[5]);
            continue;
        }
        for (int32_t i = 0; i < kBandRows; ++i) {
            edgeAt<int32_t>(q[i][k[1]], q[i][k[2]], q[i][k[0]], out[i][k[1]], out[i][k[2]], soft, hard);
            edgeAt<int32_t>(q[i][k[4]], q[i][k[3]], q[i][k[5]], out[i][k[4]], out[i][k[3]], soft, hard);
        }
    }
}

// Edges between columns: each stored row of the cells reads only itself, so a row's snapshot is a
// line of its own and the rows are shared by the pool; narrow samples go 8 rows at a time.
template <class T>
void columnPass(const cGeometry& g, const cPlanes& p, T soft, T hard) {
    // Stored columns of each cell's six taps: c, a, b on the left edge, b, a, c on the right.
    std::vector<int32_t> taps;
    for (int32_t cx = g.cx0; cx < g.F.x1; cx += kGrid)
        for (int32_t k : {-1, 0, 1, 6, 7, 8}) taps.push_back(g.col(int64_t(cx) + k));
    const int32_t r0 = g.row(g.cy0), r1 = g.row(int64_t(g.cyEnd) - 1);
    const int32_t c0 = g.col(int64_t(g.cx0) - 1), c1 = g.col(g.cxEnd), n = c1 - c0 + 1;
    KERNEL::ops::parallelItems(r1 - r0 + 1, kBandRows, int64_t(taps.size()) * 4, [&](int, int32_t b, int32_t e) {
        thread_local std::vector<int32_t> lines;
        if (lines.size() < size_t(g.W) * kBandRows) lines.resize(size_t(g.W) * kBandRows);
        for (int32_t r = r0 + b; r < r0 + e;) {
            const int32_t rows = std::is_same_v<T, int32_t> && r + kBandRows <= r0 + e ? kBandRows : 1;
            int32_t* out[kBandRows];
            const int32_t* q[kBandRows];
            for (int32_t i = 0; i < rows; ++i) {
                out[i] = p.at(p.L, r + i);
                int32_t* line = lines.data() + size_t(i) * size_t(g.W);
                std::memcpy(line + c0, out[i] + c0, sizeof(int32_t) * size_t(n));
                q[i] = line;
            }
            r += rows;
            if constexpr (std::is_same_v<T, int32_t>) {
                if (rows == kBandRows) {
                    columnEdges8(out, q, taps.data(), taps.size(), soft, hard);
                    continue;
                }
            }
            for (size_t t = 0; t < taps.size(); t += 6) {
                const int32_t* k = taps.data() + t;
                edgeAt<T>(q[0][k[1]], q[0][k[2]], q[0][k[0]], out[0][k[1]], out[0][k[2]], soft, hard);
                edgeAt<T>(q[0][k[4]], q[0][k[3]], q[0][k[5]], out[0][k[4]], out[0][k[3]], soft, hard);
            }
        }
    });
}

template <class T>
NOCTIVA_LINE_CLONES void speckLine(const int32_t* __restrict north, const int32_t* __restrict mid,
                                   const int32_t* __restrict south, int32_t* __restrict out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = step1::speckOf<T>(north[i], south[i], mid[i - 1], mid[i + 1], mid[i], out[i]);
}

// The speck pass over the frame: neighbours from the snapshot, the sample itself from the plane.
// A clamped position revisits its stored pixel and applies the rule again to what the last visit
// wrote, so positions whose neighbours clamp keep the walk one position at a time, in order.
template <class T>
void speckPass(const cGeometry& g, const cPlanes& p) {
    const KERNEL::cRect& F = g.F;
    const int32_t s0 = g.row(int64_t(F.y0) - 1), s1 = g.row(F.y1);
    const int32_t c0 = g.col(int64_t(F.x0) - 1), n = g.col(F.x1) - c0 + 1;
    KERNEL::ops::parallelItems(s1 - s0 + 1, 16, n, [&](int, int32_t b, int32_t e) {
        for (int32_t r = s0 + b; r < s0 + e; ++r)
            std::memcpy(p.at(p.snap, r) + c0, p.at(p.L, r) + c0, sizeof(int32_t) * size_t(n));
    });
    // Positions whose neighbours and pixel are stored pixels of their own: x in [xi0, xi1).
    const int32_t xi0 = std::clamp(g.ox + 1, int32_t(F.x0), int32_t(F.x1));
    const int32_t xi1 = std::clamp(g.ox + g.W - 1, xi0, int32_t(F.x1));
    KERNEL::ops::forEachRow(F.y0, F.y1, 1, int64_t(F.x1 - F.x0), [&](int32_t y) { return g.row(y); }, [&](int32_t y) {
        const int32_t* north = p.at(p.snap, g.row(int64_t(y) - 1));
        const int32_t* south = p.at(p.snap, g.row(int64_t(y) + 1));
        const int32_t* mid = p.at(p.snap, g.row(y));
        int32_t* out = p.at(p.L, g.row(y));
        auto one = [&](int32_t x) {
            const int32_t c = g.col(x);
            out[c] = step1::speckOf<T>(north[c], south[c], mid[g.col(int64_t(x) - 1)], mid[g.col(int64_t(x) + 1)], mid[c],
                                       out[c]);
        };
        for (int32_t x = F.x0; x < xi0; ++x) one(x);
        const int32_t i0 = xi0 - g.ox;
        if (xi1 > xi0) speckLine<T>(north + i0, mid + i0, south + i0, out + i0, xi1 - xi0);
        for (int32_t x = xi1; x < F.x1; ++x) one(x);
    });
}

// True when every L of [c0, c1] lies within +-kNarrowSamples: the passes may then compute in 32 bits.
NOCTIVA_LINE_CLONES bool narrowLine(const int32_t* L, int32_t c0, int32_t c1) {
    uint32_t wide = 0;
    for (int32_t x = c0; x <= c1; ++x)
        wide |= uint32_t(L[x] < -step1::kNarrowSamples) | uint32_t(L[x] >= step1::kNarrowSamples);
    return wide == 0;
}

template <class T>
void gridPasses(const cGeometry& g, const cPlanes& p, T soft, T hard) {
    if (g.cells) {
        rowPass<T>(g, p, soft, hard);
        columnPass<T>(g, p, soft, hard);
    }
    speckPass<T>(g, p);
}

// The frames of both blocks set to `r` for one operation, restored however it ends.
class cFrameScope {
public:
    cFrameScope(KERNEL::cPixelBlock* a, KERNEL::cPixelBlock* b, const KERNEL::cRect& r)
        : a(a), b(b), ra(a->innerRect), rb(b->innerRect) {
        a->innerRect = r;
        b->innerRect = r;
    }
    ~cFrameScope() {
        a->innerRect = ra;
        b->innerRect = rb;
    }
    cFrameScope(const cFrameScope&) = delete;
    cFrameScope& operator=(const cFrameScope&) = delete;

private:
    KERNEL::cPixelBlock *a, *b;
    KERNEL::cRect ra, rb;
};

KERNEL::cRect within(const KERNEL::cRect& r, const KERNEL::cRect& f) {
    KERNEL::cRect c = f;
    c.x0 = std::max(r.x0, f.x0);
    c.x1 = std::min(r.x1, f.x1);
    c.y0 = std::max(r.y0, f.y0);
    c.y1 = std::min(r.y1, f.y1);
    return c;
}

// L of src's stored pixels [c0, c1] of one row into dst (a and b untouched).
NOCTIVA_LINE_CLONES void copyL(const int32_t* __restrict s, size_t sStep, int32_t c0, int32_t c1, int32_t* __restrict d,
                               size_t dStep) {
    for (int32_t x = c0; x <= c1; ++x) d[size_t(x) * dStep] = s[size_t(x) * sStep];
}

}  // namespace

bool step1Fast(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const step1::ChromaMedian& cm,
               const step1::EdgeRule* rule, const KERNEL::cRect* chroma) {
    namespace ops = KERNEL::ops;
    if (!ops::fastEnabled() || !workingBlock(src) || !workingBlock(dst)) return false;
    // In place, the medians go to a block of their own, which the merge reads beside the input.
    const bool inPlace = src == dst;
    if (!inPlace && !disjoint(src, dst)) return false;
    if (!(src->outerRect == dst->outerRect) || !(src->innerRect == dst->innerRect)) return false;

    // The median writes only its channel over its frame, which is also where the merge holds a and
    // b: apart, dst then holds there what the general path's second copy holds.
    const KERNEL::cRect C = chroma != nullptr ? within(*chroma, src->innerRect) : src->innerRect;
    const bool someChroma = C.x0 < C.x1 && C.y0 < C.y1;
    const bool median = cm.filter && cm.radius >= 1;
    std::unique_ptr<KERNEL::cPixelBlock> ownMedians;
    KERNEL::cPixelBlock* medians = dst;
    if (median && someChroma) {
        if (inPlace) {
            ownMedians.reset(src->createEmpty(src->mode));
            ownMedians->lock();
            medians = ownMedians.get();
        }
        const cFrameScope frame(src, medians, C);
        if (!ops::medianPairFast(src, medians, std::min(cm.radius, ops::kMaxRadius), 1, 2, 8, int64_t(255) * 256)) {
            src->medianFilter(cm.radius, 255, 1, 8, medians);
            src->medianFilter(cm.radius, 255, 2, 8, medians);
        }
    }
    const cGeometry g(*src);
    if (g.F.x0 >= g.F.x1 || g.F.y0 >= g.F.y1) return true;  // an empty frame: nothing to merge or smooth
    const int32_t fc0 = g.col(g.F.x0), fc1 = g.col(int64_t(g.F.x1) - 1);
    const int32_t fr0 = g.row(g.F.y0), fr1 = g.row(int64_t(g.F.y1) - 1);
    // Stored columns and rows of the chroma's frame (none when it is empty).
    const int32_t cc0 = someChroma ? g.col(C.x0) : 1, cc1 = someChroma ? g.col(int64_t(C.x1) - 1) : 0;
    const int32_t cr0 = someChroma ? g.row(C.y0) : 1, cr1 = someChroma ? g.row(int64_t(C.y1) - 1) : 0;
    const size_t sStep = src->bytesPerPixel / 4, dStep = dst->bytesPerPixel / 4, mStep = medians->bytesPerPixel / 4;
    auto srcRow = [&](int32_t r) { return reinterpret_cast<const int32_t*>(src->data + size_t(r) * src->rowBytes); };
    auto dstRow = [&](int32_t r) { return reinterpret_cast<int32_t*>(dst->data + size_t(r) * dst->rowBytes); };
    auto medianRow = [&](int32_t r) { return reinterpret_cast<const int32_t*>(medians->data + size_t(r) * medians->rowBytes); };
    // One stored row of the frame: L from src, a and b held near src inside the chroma's frame. With
    // `L`, L goes into the plane's row rather than into dst.
    auto frameRow = [&](int32_t r, int32_t* L) {
        const int32_t* s = srcRow(r);
        int32_t* d = dstRow(r);
        const bool inChroma = r >= cr0 && r <= cr1 && (median || !inPlace);
        const int32_t m0 = inChroma ? cc0 : fc1 + 1, m1 = inChroma ? cc1 : fc1;
        auto plainL = [&](int32_t c0, int32_t c1) {
            if (c0 > c1) return;
            if (L != nullptr)
                takeL(s, sStep, c0, c1, L);
            else if (!inPlace)
                copyL(s, sStep, c0, c1, d, dStep);
        };
        plainL(fc0, m0 - 1);
        if (m0 <= m1) {
            if (inPlace)
                mergeRow(medianRow(r), d, mStep, dStep, m0, m1, cm, median, true, L);
            else
                mergeRow(s, d, sStep, dStep, m0, m1, cm, median, false, L);
        }
        plainL(m1 + 1, fc1);
    };
    if (rule == nullptr) {
        ops::parallelItems(fr1 - fr0 + 1, 8, int64_t(fc1 - fc0 + 1) * 3, [&](int, int32_t b, int32_t e) {
            for (int32_t r = fr0 + b; r < fr0 + e; ++r) frameRow(r, nullptr);
        });
        return true;
    }

    // The grid passes on a plane of L over the box they read: dst's L, the frame's from src.
    const cPlanes p = planesFor(g);
    const cRowPassReads reads(g);
    std::vector<char> wide(size_t(g.by1 - g.by0 + 1), 0);
    ops::parallelItems(g.by1 - g.by0 + 1, 8, int64_t(g.bx1 - g.bx0 + 1) * 3, [&](int, int32_t b, int32_t e) {
        for (int32_t r = g.by0 + b; r < g.by0 + e; ++r) {
            int32_t* L = p.at(p.L, r);
            int32_t* d = dstRow(r);
            if (r >= fr0 && r <= fr1) {
                takeL(d, dStep, g.bx0, fc0 - 1, L);
                frameRow(r, L);
                takeL(d, dStep, fc1 + 1, g.bx1, L);
            } else {
                takeL(d, dStep, g.bx0, g.bx1, L);
            }
            wide[size_t(r - g.by0)] = !narrowLine(L, g.bx0, g.bx1);
            reads.snapshot(p, r);
        }
    });
    if (std::find(wide.begin(), wide.end(), 1) == wide.end())
        gridPasses<int32_t>(g, p, step1::narrowThreshold(rule->soft), step1::narrowThreshold(rule->hard));
    else
        gridPasses<int64_t>(g, p, rule->soft, rule->hard);
    ops::parallelItems(g.by1 - g.by0 + 1, 8, int64_t(g.bx1 - g.bx0 + 1), [&](int, int32_t b, int32_t e) {
        for (int32_t r = g.by0 + b; r < g.by0 + e; ++r) putL(p.at(p.L, r), g.bx0, g.bx1, dstRow(r), dStep);
    });
    return true;
}

}  // namespace steps::fast
