// The passes of step 1, shared by its general path (on working copies from the host's buffers) and
// its fast path (median straight into the output, snapshots in thread scratch).
#pragma once

#include <climits>
#include <cstdint>

namespace KERNEL {
class cPixelBlock;
}
class cStep1;

namespace step1 {

struct ChromaMedian {
    int32_t radius = 0;
    bool filter = false;
    bool limited = false;
    int64_t limit = 0;
};

ChromaMedian chooseMedian(const cStep1& s);

// The median, moved to at most `limit` from the input sample. Applied to its own result it gives
// that result again, so a pixel visited twice (clamped cursors) ends the same.
inline int32_t limitedChroma(int64_t input, int64_t median, const ChromaMedian& cm) {
    if (!cm.limited) return int32_t(median);
    const int64_t diff = input - median;
    if ((diff < 0 ? -diff : diff) < cm.limit) return int32_t(median);
    // Lies between median and input, so it fits the sample type.
    return int32_t(input > median ? input - cm.limit : input + cm.limit);
}

// The edge rule on L: a is next to the cell edge, b the next one inward, c across the edge. Only a
// step at the edge that the inside does not share is softened; both values come from the snapshot,
// and a is written before b (where a cursor is clamped both land on one pixel and b wins).
struct EdgeRule {
    int64_t soft;  // below this |a - b| both samples are blended
    int64_t hard;  // below this only a is pulled toward c

    void operator()(int32_t a32, int32_t b32, int32_t c32, int32_t& outA, int32_t& outB) const {
        const int64_t a = a32, b = b32, c = c32;
        const int64_t dab = a > b ? a - b : b - a;
        const int64_t dac = a > c ? a - c : c - a;
        const int64_t dbc = b > c ? b - c : c - b;
        if (!(dac > dab && dbc < 5000)) return;
        if (dab < soft) {
            // Weighted means: each lies between the smallest and largest of a, b, c.
            const int32_t na = int32_t((3 * a + b + 2 * c) / 6);
            const int32_t nb = int32_t((a + 7 * b + c) / 9);
            outA = na;
            outB = nb;
        } else if (dab < hard) {
            outA = int32_t((3 * a + c) / 4);
        }
    }
};

// The speck rule: the sample d (from dst) is raised to the snapshot's centre c plus a quarter of how
// far d stands above the mean of the snapshot's four neighbours, when that lies in 2001 .. 19999.
inline int32_t speck(int32_t n, int32_t s, int32_t w, int32_t e, int32_t c, int32_t d) {
    const int64_t avg = (int64_t(n) + s + w + e) >> 2;
    const int64_t diff = d - avg;
    if (diff < 2001 || diff > 19999) return d;
    const int64_t v = c + (diff >> 2);
    return v > INT32_MAX ? INT32_MAX : int32_t(v);  // c + at most 4999: only the top can overflow
}

// One frame row y of the speck pass over the snapshot's inner rectangle, through cursors.
void speckRow(const KERNEL::cPixelBlock* snap, KERNEL::cPixelBlock* dst, int32_t y);

// The grid edge smoothing and the speck pass: `snap` is a block of src's geometry used as the
// snapshot of dst between the passes (its content on entry does not matter). `speck` replaces the
// cursor walk of the speck pass when given (same rule, same result).
using SpeckPass = void (*)(const KERNEL::cPixelBlock* snap, KERNEL::cPixelBlock* dst);
void smoothGrid(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* snap, KERNEL::cPixelBlock* dst, const EdgeRule& rule,
                SpeckPass speck = nullptr);

}  // namespace step1
