// A run over a file that never holds the whole picture: the rows are decoded as the filter's
// requests reach them and encoded as soon as no later request can reach them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "noctiva/host/ImageFile.h"

namespace noctiva::host {

// The rows of a run's image in the host's layout (RGB or RGBA interleaved; 8-bit bytes, or
// 16-bit uint16 on the host scale), each read once and written back once, top to bottom.
class RowStream {
public:
    virtual ~RowStream() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int channels() const = 0;  // 3 or 4
    virtual int depth() const = 0;     // 8 or 16
    virtual void readRows(std::uint8_t* rows, int count) = 0;
    // May go on reading `rows` after it returns (a writer on a thread of its own), until
    // awaitWritten says it is done with them: the caller leaves them alone until then.
    virtual void writeRows(const std::uint8_t* rows, int count) = 0;
    // Returns once the stream no longer reads the first `rows` rows handed to writeRows (also
    // when writing has failed: the failure is reported elsewhere).
    virtual void awaitWritten(int rows) noexcept { (void)rows; }
};

// Busy time of the file work, in seconds: decoding and encoding run on threads of their own and
// overlap the filter; `waiting` is what the filter's thread spent waiting for them.
struct FileWorkTimes {
    double reading = 0, writing = 0, waiting = 0;
};

// One file in, one file out, a band of rows at a time. Decoding runs ahead of the filter and
// encoding behind it, each on a thread of its own. Grey files are served as RGB(A) and written
// back grey; a 16-bit sample the filter left alone keeps its file value, as on the whole-image
// path.
class StreamedFile final : public RowStream {
public:
    // Null when the file needs the whole-image path: standard input, PAM, an interlaced PNG or
    // one whose texts follow its pixels, a TIFF of several pages, or a build without the codecs.
    // Throws HostError as loadImage does for a file it cannot read.
    static std::unique_ptr<StreamedFile> open(const std::filesystem::path& input, const LoadOptions& options = {});
    ~StreamedFile() override;
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    // What the file says beside its pixels; `image` has the host's size, channels and depth
    // but no samples.
    const LoadedImage& source() const;

    // The encoder takes `fd` (consumed in every case); `name` is for messages. Throws HostError
    // where saveImage would refuse (JPEG with alpha).
    void startOutput(int fd, const std::string& name, FileFormat format, const SaveOptions& options = {});
    // After the last row: completes the file. Throws HostError when writing failed.
    void finishOutput();

    // Called on the filter's thread with the rows encoded so far (for a progress bar).
    std::function<void(int rowsWritten, int height)> onRowsWritten;
    FileWorkTimes times() const;

    int width() const override;
    int height() const override;
    int channels() const override;
    int depth() const override;
    void readRows(std::uint8_t* rows, int count) override;
    void writeRows(const std::uint8_t* rows, int count) override;
    void awaitWritten(int rows) noexcept override;

    struct Impl;

private:
    explicit StreamedFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace noctiva::host
