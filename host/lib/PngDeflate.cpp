#include "PngEncoder.h"

#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace noctiva::host::detail {

namespace {

enum Filter : std::uint8_t { None, Sub, Up, Average, Paeth };

inline std::uint8_t paethPredictor(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return std::uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filter's output byte for position i; a, b, c: left, above, upper left (0 outside the row).
inline std::uint8_t filtered(Filter f, int x, int a, int b, int c) {
    switch (f) {
        case Sub: return std::uint8_t(x - a);
        case Up: return std::uint8_t(x - b);
        case Average: return std::uint8_t(x - ((a + b) >> 1));
        case Paeth: return std::uint8_t(x - paethPredictor(a, b, c));
        default: return std::uint8_t(x);
    }
}

// A filtered byte's weight in the choice: its distance from 0 as a signed byte.
inline unsigned weight(std::uint8_t v) { return v < 128 ? v : 256u - v; }

#if defined(__SSE2__) || defined(_M_X64)
// |v| of each byte taken as signed (0x80 gives 128).
inline __m128i absBytes(__m128i v) { return _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)); }

// Paeth's predictor for 8 bytes widened to 16-bit lanes.
inline __m128i paethWords(__m128i a, __m128i b, __m128i c) {
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c), both = _mm_add_epi16(bc, ac);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(_mm_setzero_si128(), bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(_mm_setzero_si128(), ac));
    const __m128i pc = _mm_max_epi16(both, _mm_sub_epi16(_mm_setzero_si128(), both));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
    return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
}

inline __m128i paethBytes(__m128i a, __m128i b, __m128i c) {
    const __m128i z = _mm_setzero_si128();
    const __m128i low = paethWords(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z), _mm_unpacklo_epi8(c, z));
    const __m128i high = paethWords(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z), _mm_unpackhi_epi8(c, z));
    return _mm_packus_epi16(low, high);
}

// floor((a + b) / 2) per byte: the rounding-up average less the lost low bit.
inline __m128i averageBytes(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// The sums of the five filters' weights over row[from, to), from >= pixelBytes.
void addWeights(const std::uint8_t* row, const std::uint8_t* up, std::size_t from, std::size_t to, int pixelBytes,
                std::array<std::uint64_t, 5>& sums) {
    std::size_t i = from;
#if defined(__SSE2__) || defined(_M_X64)
    {
        const __m128i z = _mm_setzero_si128();
        __m128i s0 = z, s1 = z, s2 = z, s3 = z, s4 = z;
        for (; i + 16 <= to; i += 16) {
            const __m128i x = load(row + i), a = load(row + i - pixelBytes), b = load(up + i),
                          c = load(up + i - pixelBytes);
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(absBytes(x), z));
            s1 = _mm_add_epi64(s1, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, a)), z));
            s2 = _mm_add_epi64(s2, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, b)), z));
            s3 = _mm_add_epi64(s3, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, averageBytes(a, b))), z));
            s4 = _mm_add_epi64(s4, _mm_sad_epu8(absBytes(_mm_sub_epi8(x, paethBytes(a, b, c))), z));
        }
        std::uint64_t lanes[2];
        for (auto [k, v] : {std::pair{0, s0}, {1, s1}, {2, s2}, {3, s3}, {4, s4}}) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
            sums[std::size_t(k)] += lanes[0] + lanes[1];
        }
    }
#endif
    for (; i < to; ++i) {
        const int x = row[i], a = row[i - pixelBytes], b = up[i], c = up[i - pixelBytes];
        sums[0] += weight(std::uint8_t(x));
        sums[1] += weight(std::uint8_t(x - a));
        sums[2] += weight(std::uint8_t(x - b));
        sums[3] += weight(std::uint8_t(x - ((a + b) >> 1)));
        sums[4] += weight(std::uint8_t(x - paethPredictor(a, b, c)));
    }
}

template <Filter F>
void applyFilter(const std::uint8_t* row, const std::uint8_t* up, std::size_t rowBytes, std::size_t lead,
                 int pixelBytes, std::uint8_t* out) {
    for (std::size_t i = 0; i < lead; ++i) out[i] = filtered(F, row[i], 0, up[i], 0);
    std::size_t i = lead;
#if defined(__SSE2__) || defined(_M_X64)
    // The compiler vectorises the others; Paeth's choice it leaves scalar.
    if constexpr (F == Paeth)
        for (; i + 16 <= rowBytes; i += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_sub_epi8(load(row + i), paethBytes(load(row + i - pixelBytes), load(up + i),
                                                                    load(up + i - pixelBytes))));
#endif
    for (; i < rowBytes; ++i)
        out[i] = filtered(F, row[i], row[i - pixelBytes], up[i], up[i - pixelBytes]);
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Where the last block of a raw deflate stream starts (in bits) and how many padding bits end it,
// found by inflating it block by block into `scratch` (which must hold the whole output).
struct StreamEnd {
    std::uint64_t lastBlockBit = 0;
    int paddingBits = 0;
};
StreamEnd findStreamEnd(const std::vector<std::uint8_t>& deflated, std::vector<std::uint8_t>& scratch) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    z.next_in = const_cast<Bytef*>(deflated.data());
    z.avail_in = uInt(deflated.size());
    z.next_out = scratch.data();
    z.avail_out = uInt(scratch.size());
    StreamEnd end;
    std::uint64_t endBit = ~std::uint64_t(0);
    for (;;) {
        const int status = inflate(&z, Z_BLOCK);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK) throw std::runtime_error("compressed band does not inflate");
        // At the end of a block: the next block's header starts here, or the padding if it was the
        // last (zlib drops the padding bits when it then reports the stream's end).
        const std::uint64_t at = std::uint64_t(z.total_in) * 8 - (z.data_type & 7);
        if (z.data_type & 128) (z.data_type & 64 ? endBit : end.lastBlockBit) = at;
    }
    const std::uint64_t bits = std::uint64_t(deflated.size()) * 8;
    if (endBit > bits || bits - endBit > 7) throw std::runtime_error("compressed band ends unexpectedly");
    end.paddingBits = int(bits - endBit);
    return end;
}

// `band` brings the raw rows (after the row above, if any) and buffers to reuse.
PngDataWriter::Band compressBand(PngDataWriter::Band band, bool hasPrevious, std::size_t rowBytes, int pixelBytes,
                                 int level, bool last) {
    const std::vector<std::uint8_t>& raw = band.raw;
    const std::size_t rows = raw.size() / rowBytes - (hasPrevious ? 1 : 0);
    const std::uint8_t* first = raw.data() + (hasPrevious ? rowBytes : 0);
    std::vector<std::uint8_t>& filteredRows = band.filtered;
    filteredRows.resize(rows * (rowBytes + 1));
    for (std::size_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = first + y * rowBytes;
        filterPngRow(row, y > 0 || hasPrevious ? row - rowBytes : nullptr, rowBytes, pixelBytes,
                     filteredRows.data() + y * (rowBytes + 1));
    }
    band.filteredBytes = filteredRows.size();
    band.adler = libdeflate_adler32(1, filteredRows.data(), filteredRows.size());
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(level));
    if (!compressor) throw std::bad_alloc();
    // Room for the join marker appended below.
    band.deflated.resize(libdeflate_deflate_compress_bound(compressor.get(), filteredRows.size()) + 5);
    const std::size_t size = libdeflate_deflate_compress(compressor.get(), filteredRows.data(), filteredRows.size(),
                                                         band.deflated.data(), band.deflated.size());
    if (size == 0) throw std::runtime_error("deflate output over its bound");
    band.deflated.resize(size);
    if (!last) {
        // libdeflate ends every stream with a final block: clear that block's final bit, and end
        // the band on a byte boundary with an empty stored block (as a zlib sync flush does), so
        // the next band's blocks follow it.
        const StreamEnd end = findStreamEnd(band.deflated, filteredRows);
        band.deflated[end.lastBlockBit / 8] &= std::uint8_t(~(1u << (end.lastBlockBit % 8)));
        // The stored block's three header bits are 0: they fit in the padding if it has three.
        if (end.paddingBits < 3) band.deflated.push_back(0);
        for (std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) band.deflated.push_back(b);
    }
    return band;
}

}  // namespace

void filterPngRow(const std::uint8_t* row, const std::uint8_t* previous, std::size_t rowBytes, int pixelBytes,
                  std::uint8_t* out) {
    const std::size_t lead = std::min<std::size_t>(std::size_t(pixelBytes), rowBytes);
    // The first row is filtered against a row of zeros (up and Paeth then equal none and sub).
    std::vector<std::uint8_t> zeroRow;
    if (!previous) {
        zeroRow.assign(rowBytes, 0);
        previous = zeroRow.data();
    }
    // The first pixel has no left neighbour: its bytes count with a = c = 0.
    std::array<std::uint64_t, 5> sums{};
    for (std::size_t i = 0; i < lead; ++i)
        for (int f = None; f <= Paeth; ++f) sums[f] += weight(filtered(Filter(f), row[i], 0, previous[i], 0));
    addWeights(row, previous, lead, rowBytes, pixelBytes, sums);
    Filter best = None;
    for (int f = Sub; f <= Paeth; ++f)
        if (sums[f] < sums[best]) best = Filter(f);
    out[0] = best;
    switch (best) {
        case None: std::memcpy(out + 1, row, rowBytes); break;
        case Sub: applyFilter<Sub>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
        case Up: applyFilter<Up>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
        case Average: applyFilter<Average>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
        case Paeth: applyFilter<Paeth>(row, previous, rowBytes, lead, pixelBytes, out + 1); break;
    }
}

PngDataWriter::PngDataWriter(std::size_t rowBytes, int pixelBytes, int level, unsigned threads, Sink sink,
                             std::size_t bandBytes)
    : rowBytes_(rowBytes),
      pixelBytes_(pixelBytes),
      level_(level),
      threads_(std::max(1u, threads)),
      sink_(std::move(sink)),
      bandRows_(std::max<std::size_t>(1, bandBytes / std::max<std::size_t>(1, rowBytes))) {
    pending_.reserve((bandRows_ + 1) * rowBytes_);
}

PngDataWriter::~PngDataWriter() {
    for (auto& job : inFlight_)
        if (job.valid()) job.wait();
}

void PngDataWriter::addRows(const std::uint8_t* rows, std::size_t count) {
    while (count > 0) {
        const std::size_t take = std::min(count, bandRows_ - pendingRows_);
        pending_.insert(pending_.end(), rows, rows + take * rowBytes_);
        pendingRows_ += take;
        rows += take * rowBytes_;
        count -= take;
        if (pendingRows_ == bandRows_) startBand(false);
    }
}

void PngDataWriter::startBand(bool last) {
    if (inFlight_.size() >= threads_) {
        Band done = inFlight_.front().get();
        inFlight_.pop_front();
        writeBand(std::move(done), false);
    }
    std::vector<std::uint8_t> next = spareBuffer();
    // The band's last row is the next band's row above.
    if (pendingRows_ > 0) next.assign(pending_.end() - std::ptrdiff_t(rowBytes_), pending_.end());
    Band job;
    job.raw = std::move(pending_);
    job.filtered = spareBuffer();
    job.deflated = spareBuffer();
    const bool hasPrevious = havePrevious_;
    havePrevious_ = havePrevious_ || pendingRows_ > 0;
    inFlight_.push_back(std::async(std::launch::async, compressBand, std::move(job), hasPrevious, rowBytes_,
                                   pixelBytes_, level_, last));
    pending_ = std::move(next);
    pendingRows_ = 0;
}

void PngDataWriter::finish() {
    if (finished_) return;
    startBand(true);
    while (!inFlight_.empty()) {
        Band done = inFlight_.front().get();
        inFlight_.pop_front();
        writeBand(std::move(done), inFlight_.empty());
    }
    finished_ = true;
}

void PngDataWriter::writeBand(Band band, bool last) {
    std::vector<std::uint8_t>& data = band.deflated;
    if (!headerWritten_) {
        // zlib header: deflate with a 32 KiB window, no dictionary, the level's class; the check
        // bits make the pair a multiple of 31.
        const std::uint8_t flags = level_ < 2 ? 0x01 : level_ < 6 ? 0x5E : level_ == 6 ? 0x9C : 0xDA;
        data.insert(data.begin(), {0x78, flags});
        headerWritten_ = true;
    }
    adler_ = std::uint32_t(adler32_combine(adler_, band.adler, z_off_t(band.filteredBytes)));
    if (last)
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(std::uint8_t(adler_ >> shift));
    writeChunk(data.data(), data.size());
    for (std::vector<std::uint8_t>* buffer : {&band.raw, &band.filtered, &band.deflated}) {
        buffer->clear();
        spare_.push_back(std::move(*buffer));
    }
}

std::vector<std::uint8_t> PngDataWriter::spareBuffer() {
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
}

void PngDataWriter::writeChunk(const std::uint8_t* data, std::size_t size) {
    chunk_.resize(size + 12);
    const auto be32 = [](std::uint8_t* p, std::uint32_t v) {
        p[0] = std::uint8_t(v >> 24), p[1] = std::uint8_t(v >> 16), p[2] = std::uint8_t(v >> 8), p[3] = std::uint8_t(v);
    };
    be32(chunk_.data(), std::uint32_t(size));
    std::memcpy(chunk_.data() + 4, "IDAT", 4);
    if (size) std::memcpy(chunk_.data() + 8, data, size);
    be32(chunk_.data() + 8 + size, std::uint32_t(libdeflate_crc32(0, chunk_.data() + 4, size + 4)));
    sink_(chunk_.data(), chunk_.size());
}

}  // namespace noctiva::host::detail
