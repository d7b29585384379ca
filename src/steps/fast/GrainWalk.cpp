#include "steps/fast/GrainWalk.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernel/RandomBatch.h"
#include "kernel/WorkerPool.h"
#include "kernel/ops/Clones.h"
#include "kernel/ops/FastPath.h"
#include "kernel/ops/Frame.h"

namespace steps::fast {
namespace {

// Pixels per band: the draws of one stay in the first-level cache. With a pool the bands are
// the grains the threads share, so a tile has a dozen of them.
constexpr int32_t kGrainBandPixels = 2048;
constexpr int32_t kSharedBandPixels = 3072;

// This thread's draw scratch, at least `bytes` long; kept from tile to tile.
uint8_t* grainScratch(size_t bytes) {
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < bytes) scratch.resize(bytes);
    return scratch.data();
}

// The grain in 32-bit lanes, for the samples where every step of it is exact there: with c in
// [lo, hi] and any draw, c + n - black and its product with the factor fit 32 bits (an add that
// wraps still gives the true value when that fits), and no toned sample leaves them.
struct cLanes {
    bool usable = false;
    int32_t lo = 0, hi = -1;
    int32_t black = 0;  // modulo 2^32
    int32_t factor = 100;
};

cLanes lanesFor(const cGrain& g) {
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
    cLanes l;
    int64_t peak = 0;
    for (int32_t i = 0; i < 3 * kToneEntries; ++i) {
        const int64_t entry = g.tables[i];
        peak = std::max(peak, entry < 0 ? -entry : entry);
    }
    const int64_t black = g.scaled ? g.black : 0;
    const int64_t factor = g.scaled ? g.factor : 1;
    const int64_t magnitude = factor < 0 ? -factor : factor;
    if (peak + 65534 > kMax || magnitude > kMax) return l;
    const int64_t reach = magnitude == 0 ? kMax : kMax / magnitude;  // |c + n - black| allowed
    const int64_t lo = std::max(kMin, black - reach), hi = std::min(kMax, black + reach - 255);
    if (lo > hi) return l;
    l.usable = true;
    l.lo = int32_t(lo);
    l.hi = int32_t(hi);
    l.black = int32_t(uint32_t(uint64_t(black)));
    l.factor = int32_t(g.scaled ? g.factor : 100);
    return l;
}

// Packed samples (three int32 per pixel, next to each other) through the grain, serially.
void packedSerial(const int32_t* src, int32_t* dst, const uint8_t* draws, int32_t pixels, const cGrain& g) {
    for (int32_t i = 0; i < 3 * pixels; i += 3) {
        const int32_t c0 = src[i], c1 = src[i + 1], c2 = src[i + 2];
        dst[i] = g(0, c0, draws[i]);
        dst[i + 1] = g(1, c1, draws[i + 1]);
        dst[i + 2] = g(2, c2, draws[i + 2]);
    }
}

#if NOCTIVA_HAVE_AVX2_KERNELS
// Signed 32-bit division by 100, truncating: the high half of p * 1374389535 shifted by 5, plus one
// for a negative p (the compiler's own sequence for p / 100).
__attribute__((target("avx2"))) inline __m256i divideBy100(__m256i p) {
    const __m256i magic = _mm256_set1_epi32(1374389535);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(p, magic), 32);
    const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(p, 32), magic);
    const __m256i high = _mm256_blend_epi32(even, odd, 0xAA);
    return _mm256_sub_epi32(_mm256_srai_epi32(high, 5), _mm256_srai_epi32(p, 31));
}

// Eight pixels (24 samples) at a time; a group with a sample outside the lanes' range goes
// through the serial grain. In place is fine: a group is read whole before it is written.
template <bool Scaled>
__attribute__((target("avx2"))) void packedAvx2(const int32_t* src, int32_t* dst, const uint8_t* draws, int32_t pixels,
                                                const cGrain& g, const cLanes& l) {
    const __m256i lo = _mm256_set1_epi32(l.lo), hi = _mm256_set1_epi32(l.hi);
    const __m256i minusBlack = _mm256_set1_epi32(int32_t(0u - uint32_t(l.black)));
    const __m256i factor = _mm256_set1_epi32(l.factor);
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(65535);
    // Channel k's table starts at k * kToneEntries; the 24 samples of a group run through the
    // channels 0, 1, 2 eight times.
    constexpr int32_t E = kToneEntries;
    const __m256i table[3] = {_mm256_setr_epi32(0, E, 2 * E, 0, E, 2 * E, 0, E),
                              _mm256_setr_epi32(2 * E, 0, E, 2 * E, 0, E, 2 * E, 0),
                              _mm256_setr_epi32(E, 2 * E, 0, E, 2 * E, 0, E, 2 * E)};
    int32_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const int32_t* s = src + 3 * i;
        int32_t* d = dst + 3 * i;
        const uint8_t* n = draws + 3 * i;
        __m256i c[3], outside = zero;
        for (int j = 0; j < 3; ++j) {
            c[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * j));
            const __m256i past = _mm256_or_si256(_mm256_cmpgt_epi32(lo, c[j]), _mm256_cmpgt_epi32(c[j], hi));
            outside = _mm256_or_si256(outside, past);
        }
        if (!_mm256_testz_si256(outside, outside)) {
            packedSerial(s, d, n, 8, g);
            continue;
        }
        for (int j = 0; j < 3; ++j) {
            const __m256i draw = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(n + 8 * j)));
            __m256i v = _mm256_add_epi32(_mm256_add_epi32(c[j], draw), minusBlack);
            if constexpr (Scaled) v = divideBy100(_mm256_mullo_epi32(v, factor));
            // Only 1 .. 65534 is toned; the others look up entry 0 or 1023 and add nothing.
            const __m256i toned = _mm256_and_si256(_mm256_cmpgt_epi32(v, zero), _mm256_cmpgt_epi32(top, v));
            const __m256i clamped = _mm256_min_epi32(_mm256_max_epi32(v, zero), top);
            const __m256i index = _mm256_add_epi32(_mm256_srai_epi32(clamped, 6), table[j]);
            const __m256i entry = _mm256_i32gather_epi32(g.tables, index, 4);
            v = _mm256_add_epi32(v, _mm256_and_si256(entry, toned));
            v = _mm256_min_epi32(_mm256_max_epi32(v, zero), top);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 8 * j), v);
        }
    }
    packedSerial(src + 3 * i, dst + 3 * i, draws + 3 * i, pixels - i, g);
}
#endif

void packedGrain(const int32_t* src, int32_t* dst, const uint8_t* draws, int32_t pixels, const cGrain& g,
                 const cLanes& l) {
#if NOCTIVA_HAVE_AVX2_KERNELS
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && l.usable) {
        if (g.scaled)
            packedAvx2<true>(src, dst, draws, pixels, g, l);
        else
            packedAvx2<false>(src, dst, draws, pixels, g, l);
        return;
    }
#endif
    packedSerial(src, dst, draws, pixels, g);
}

// One row of the walk with its cursors taken as the reference walk takes them.
struct cGrainRow {
    KERNEL::cPixel src, dst;
    bool plain;
};

void grainRow(const cGrainRow& row, int32_t n, const uint8_t* draws, const cGrain& grain, const cLanes& lanes) {
    if (row.plain && packedPixels(row.src) && packedPixels(row.dst)) {
        const auto* s = reinterpret_cast<const int32_t*>(row.src.channel[0]);
        auto* d = reinterpret_cast<int32_t*>(row.dst.channel[0]);
        packedGrain(s, d, draws, n, grain, lanes);
        return;
    }
    if (row.plain) {
        const uint8_t* s = row.src.channel[0];
        uint8_t* d = row.dst.channel[0];
        const ptrdiff_t o1 = row.src.channel[1] - s, o2 = row.src.channel[2] - s;
        const ptrdiff_t p1 = row.dst.channel[1] - d, p2 = row.dst.channel[2] - d;
        const size_t ss = row.src.pixelStep, ds = row.dst.pixelStep;
        for (int32_t i = 0; i < n; ++i, s += ss, d += ds, draws += 3) {
            const int32_t c0 = *reinterpret_cast<const int32_t*>(s);
            const int32_t c1 = *reinterpret_cast<const int32_t*>(s + o1);
            const int32_t c2 = *reinterpret_cast<const int32_t*>(s + o2);
            *reinterpret_cast<int32_t*>(d) = grain(0, c0, draws[0]);
            *reinterpret_cast<int32_t*>(d + p1) = grain(1, c1, draws[1]);
            *reinterpret_cast<int32_t*>(d + p2) = grain(2, c2, draws[2]);
        }
        return;
    }
    // Clamped columns revisit a stored pixel: in place, a revisit reads what the last visit wrote.
    KERNEL::cPixel sc = row.src, dc = row.dst;
    for (int32_t i = 0; i < n; ++i, draws += 3) {
        const int32_t in[3] = {sc.s32(0), sc.s32(1), sc.s32(2)};
        dc.s32(0) = grain(0, in[0], draws[0]);
        dc.s32(1) = grain(1, in[1], draws[1]);
        dc.s32(2) = grain(2, in[2], draws[2]);
        sc.right();
        dc.right();
    }
}

}  // namespace

void walkGrain(KERNEL::cPixelBlock* src, KERNEL::cPixelBlock* dst, const cGrain& grain) {
    if (!KERNEL::ops::fastEnabled()) {
        walkPixels(src, dst, [&grain](const int32_t* c, int32_t* out) {
            for (int k = 0; k < 3; ++k) out[k] = grain(k, c[k], std::rand() % 256);
        });
        return;
    }
    if (!walkable(src, dst)) return;
    const int32_t s = src->sampling;
    const KERNEL::cRect r = src->innerRect;
    const int32_t n = walkCount(r.x0, r.x1, s);
    if (n == 0) return;
    // Rows whose cursors the block refuses take no draws, as in the reference.
    std::vector<cGrainRow> rows;
    std::vector<int32_t> stored;  // the destination row each walked row writes
    const size_t walked = size_t(walkCount(r.y0, r.y1, s));
    rows.reserve(walked);
    stored.reserve(walked);
    const KERNEL::ops::cAxis ay = KERNEL::ops::yAxis(dst);
    for (int64_t y = r.y0; y < r.y1; y += s) {
        cGrainRow row{};
        src->getPixel(row.src, r.x0, int32_t(y));
        dst->getPixel(row.dst, dst->innerRect.x0, int32_t(y));
        if (row.src.channel[0] == nullptr || row.dst.channel[0] == nullptr) continue;
        row.plain = row.src.clampLeft == 0 && row.dst.clampLeft == 0 && row.src.columnsLeft >= uint32_t(n) &&
                    row.dst.columnsLeft >= uint32_t(n);
        rows.push_back(row);
        stored.push_back(ay.clamp(ay.rel(int32_t(y), s)));
    }
    const int32_t count = int32_t(rows.size());
    if (count == 0) return;
    const cLanes lanes = lanesFor(grain);
    const size_t rowDraws = 3 * size_t(n);
    KERNEL::cWorkerPool* pool = KERNEL::ops::fastPaths().pool;
    const bool oneGrid = src->outerRect == dst->outerRect && dst->sampling == s;
    const int64_t work = int64_t(count) * int64_t(n) * 3;
    const bool shared = pool != nullptr && pool->Threads() > 1 && oneGrid && work >= KERNEL::ops::kMinParallelWork;
    const int32_t bandPixels = shared ? kSharedBandPixels : kGrainBandPixels;
    const int32_t bandRows = n >= bandPixels ? 1 : bandPixels / n;

    // Bands of whole rows; rows that write one stored row (the clamped ends) share a band, so a
    // revisit stays after the visit it follows.
    std::vector<int32_t> bandStart{0};
    for (int32_t i = 0; i < count;) {
        int32_t e = i + bandRows < count ? i + bandRows : count;
        while (e < count && stored[size_t(e)] == stored[size_t(e) - 1]) ++e;
        bandStart.push_back(e);
        i = e;
    }
    const int32_t bands = int32_t(bandStart.size()) - 1;
    auto computeBand = [&](int32_t b, const uint8_t* draws) {
        for (int32_t i = bandStart[size_t(b)]; i < bandStart[size_t(b) + 1]; ++i, draws += rowDraws)
            grainRow(rows[size_t(i)], n, draws, grain, lanes);
    };

    if (!shared || bands < 2) {
        int32_t widest = 0;
        for (int32_t b = 0; b < bands; ++b) widest = std::max(widest, bandStart[size_t(b) + 1] - bandStart[size_t(b)]);
        uint8_t* scratch = grainScratch(size_t(widest) * rowDraws);
        for (int32_t b = 0; b < bands; ++b) {
            KERNEL::drawRandBytes(scratch, size_t(bandStart[size_t(b) + 1] - bandStart[size_t(b)]) * rowDraws);
            computeBand(b, scratch);
        }
        return;
    }
    // Every draw of the block at once: the calling thread runs ahead while the others compute,
    // then computes too.
    uint8_t* all = grainScratch(size_t(count) * rowDraws);
    std::atomic<int32_t> drawn{0};
    pool->parallelSection([&](KERNEL::cWorkerPool::cSection& section) {
        if (section.part == 0)
            for (int32_t b = 0; b < bands; ++b) {
                const size_t first = size_t(bandStart[size_t(b)]);
                KERNEL::drawRandBytes(all + first * rowDraws,
                                      size_t(bandStart[size_t(b) + 1] - bandStart[size_t(b)]) * rowDraws);
                section.raise(drawn, b + 1);
            }
        section.phase(
            bands, 1,
            [&](int, int32_t b, int32_t e) {
                for (; b < e; ++b) {
                    section.awaitAbove(drawn, b);
                    computeBand(b, all + size_t(bandStart[size_t(b)]) * rowDraws);
                }
            },
            false);
    });
}

}  // namespace steps::fast
