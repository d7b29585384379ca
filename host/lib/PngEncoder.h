// PNG writing row by row. The chunks before the pixels come from libpng; the pixel data is ours:
// rows filtered as libpng does by default (per row, the filter whose output has the least sum of
// absolute values) and compressed by libdeflate in bands, each band on a core of its own, the
// bands joined into the single zlib stream the IDAT chunks carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ImageFileInternal.h"

struct libdeflate_compressor;

namespace noctiva::host::detail {

// Chooses and applies one row's filter: writes the filter type byte and `rowBytes` filtered bytes
// to `out`. `previous` is the row above (null for the first row); `pixelBytes` is 1 to 8.
void filterPngRow(const std::uint8_t* row, const std::uint8_t* previous, std::size_t rowBytes, int pixelBytes,
                  std::uint8_t* out);

// Undoes a row's filter in place: `row` holds the `rowBytes` filtered bytes, `previous` the row
// above as decoded (null for the first row). False for an unknown filter type.
bool unfilterPngRow(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* previous, std::size_t rowBytes,
                    int pixelBytes);

// Where the last block of a raw deflate stream starts (in bits from its start) and how many
// padding bits end it, found by walking its blocks' codes without inflating. Throws
// std::runtime_error on a stream that does not end within `size` bytes or is not deflate.
struct DeflateEnd {
    std::uint64_t lastBlockBit = 0;
    int paddingBits = 0;
};
DeflateEnd findDeflateEnd(const std::uint8_t* data, std::size_t size);

// Takes the rows (file byte order) from top to bottom in any portions and hands the finished IDAT
// chunks to `sink` in order. `finish` ends the stream; dropping the writer unfinished abandons it
// (the jobs in flight are waited for, nothing more is written).
class PngDataWriter {
public:
    // Large enough that a band starting without the previous band's history costs little in size
    // (measured on a 24 MP photo: 0.06% at 2 MiB against one band, no more at 1 MiB), small enough
    // to keep both cores busy and a streamed 24 MP run near 64 MB (about 6 MB less than at 2 MiB).
    static constexpr std::size_t kBandBytes = std::size_t(1) << 20;
    // Called with whole chunks (length, type, data, CRC); throws to fail the write.
    using Sink = std::function<void(const std::uint8_t* bytes, std::size_t size)>;
    // `level`: libdeflate's 1 (fast) to 12 (small); `threads`: bands compressed at once (>= 1);
    // `bandBytes`: the raw bytes of a band (whole rows, at least one).
    PngDataWriter(std::size_t rowBytes, int pixelBytes, int level, unsigned threads, Sink sink,
                  std::size_t bandBytes = kBandBytes);
    ~PngDataWriter();
    PngDataWriter(const PngDataWriter&) = delete;
    PngDataWriter& operator=(const PngDataWriter&) = delete;

    void addRows(const std::uint8_t* rows, std::size_t count);
    void finish();

    struct CompressorFree {
        void operator()(libdeflate_compressor* c) const;
    };
    using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

    struct Band {
        std::vector<std::uint8_t> deflated;  // raw deflate, ending byte-aligned (final only if last)
        std::vector<std::uint8_t> raw, filtered;  // the job's work buffers, handed back for reuse
        Compressor compressor;                    // likewise (null: the job makes one)
        std::uint32_t adler = 1;             // of the band's filtered bytes
        std::size_t filteredBytes = 0;
    };

private:
    void startBand(bool last);
    void writeBand(Band band, bool last);
    void writeChunk(const std::uint8_t* data, std::size_t size);
    std::vector<std::uint8_t> spareBuffer();

    std::size_t rowBytes_;
    int pixelBytes_;
    int level_;
    unsigned threads_;
    Sink sink_;
    std::size_t bandRows_;
    // Raw rows of the band being gathered, after the last row of the band before it.
    std::vector<std::uint8_t> pending_;
    std::size_t pendingRows_ = 0;
    bool havePrevious_ = false;
    bool headerWritten_ = false;
    bool finished_ = false;
    std::uint32_t adler_ = 1;
    std::deque<std::future<Band>> inFlight_;
    // Buffers and compressors of finished bands: fresh ones for every band would cost page faults
    // all the way (a compressor's tables are hundreds of KiB).
    std::vector<std::vector<std::uint8_t>> spare_;
    std::vector<Compressor> spareCompressors_;
    std::vector<std::uint8_t> chunk_;
};

// libdeflate's level for a `--compression` choice.
int pngDeflateLevel(Compression compression);

// Writes one PNG file to `file` (which stays the caller's): the signature, the header and the
// metadata chunks at construction, the pixel rows as they come, the end at `finish`. Throws
// HostError naming `name`. Rows are the image's samples (16-bit: host-order values).
class PngEncoder {
public:
    PngEncoder(std::FILE* file, const std::string& name, int width, int height, int channels, int depth,
               const WriteContext& context);
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    void addRows(const std::uint8_t* rows, std::size_t count);   // 8-bit samples
    void addRows(const std::uint16_t* rows, std::size_t count);  // 16-bit samples
    void finish();

private:
    std::FILE* file_;
    std::string name_;
    std::size_t rowSamples_;
    std::size_t rowsLeft_;
    std::vector<std::uint8_t> bigEndian_;
    std::unique_ptr<PngDataWriter> data_;
};

}  // namespace noctiva::host::detail
