// A PNG's pixel rows read on two threads: one reads the IDAT chunks and inflates them, the caller's
// undoes the rows' filters. libpng does both on one thread; for a picture that must be read whole
// before anything else can start (the measurement of --auto) that one thread was the wait.
// For non-interlaced files of whole-byte samples only (no palette or transparency to expand).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace noctiva::host::detail {

// A chunk's length or CRC as PNG stores it.
inline std::uint32_t bigEndian32(const unsigned char* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

class PngPixelRows {
public:
    // `file` holds the IDAT chunks from `idatStart` on (the first chunk's length field); it is read
    // only by this object's thread until it is destroyed.
    PngPixelRows(std::FILE* file, long idatStart, std::size_t rowBytes, std::uint32_t height, int pixelBytes,
                 std::string name);
    ~PngPixelRows();
    PngPixelRows(const PngPixelRows&) = delete;
    PngPixelRows& operator=(const PngPixelRows&) = delete;

    // The next `count` rows, as stored (16-bit samples big-endian). Throws HostError on a broken
    // file, at the latest with the last row.
    void read(std::uint8_t* rows, int count);

private:
    void inflateAll();
    void push(std::vector<std::uint8_t> band);
    std::vector<std::uint8_t> spare();

    std::FILE* file_;
    long idatStart_;
    std::size_t rowBytes_, stored_;  // stored_: a row with its filter byte
    std::uint32_t height_;
    int pixelBytes_;
    std::string name_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> ready_;  // bands of filtered rows, in order
    std::vector<std::vector<std::uint8_t>> spare_;
    std::exception_ptr failure_;
    bool stopping_ = false, finished_ = false;

    std::vector<std::uint8_t> band_, above_;
    std::size_t used_ = 0;
    std::uint32_t handed_ = 0;
    std::thread thread_;  // last: starts once the rest is set
};

}  // namespace noctiva::host::detail
