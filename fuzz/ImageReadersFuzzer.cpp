// The image readers (PNG, TIFF, JPEG, PAM) on any bytes: each input is read as a file, and what
// reads is written back in its own format with its metadata and pages (a JPEG progressive or not,
// at any subsampling) and read again, and read as a stream too (a PNG's pixels then come from our
// own inflate and filters): where both read, the samples are the same. Every input must end in a picture or a HostError; nothing
// may crash, leak or allocate beyond the declared budget.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Stream.h"

namespace {

namespace fs = std::filesystem;
using namespace noctiva::host;

constexpr std::size_t kMaxInput = 4096;

// The run's own folder, removed when the fuzzer exits.
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "noctiva-fuzz-images-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& scratch() {
    static const ScratchFolder folder;
    return folder.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const int fd = ::memfd_create("image", 0);
    if (fd < 0 || ::write(fd, data, size) != ssize_t(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    LoadOptions options;
    options.maxPixels = 1 << 20;  // far more than 4 KB can honestly hold
    try {
        const LoadedImage loaded = loadImage(path, options);
        if (!loaded.image.samplesMatchSize() || (loaded.image.channels != 3 && loaded.image.channels != 4)) std::abort();
        try {
            if (const auto stream = StreamedFile::open(path, options)) {
                const Image& image = loaded.image;
                const std::size_t bytes = image.depth == 16 ? image.samples16.size() * 2 : image.samples8.size();
                std::vector<std::uint8_t> rows(bytes);
                if (stream->width() != image.width || stream->height() != image.height) std::abort();
                stream->readRows(rows.data(), stream->height());
                const void* whole = image.depth == 16 ? static_cast<const void*>(image.samples16.data())
                                                      : static_cast<const void*>(image.samples8.data());
                if (bytes > 0 && std::memcmp(rows.data(), whole, bytes) != 0) std::abort();
            }
        } catch (const HostError&) {
            // Stricter than the whole read is allowed; different samples are not.
        }
        const fs::path out = scratch() / "out";
        const FileFormat format =
            loaded.format == FileFormat::Jpeg && loaded.image.hasAlpha() ? FileFormat::Png : loaded.format;
        std::vector<Image> pages;
        for (const LoadedImage& page : loaded.pages) pages.push_back(page.image);
        // The last byte picks the JPEG writer's progression and subsampling (or the input's own).
        SaveOptions save;
        const std::uint8_t pick = data[size - 1];
        save.progressive = pick & 1;
        if (pick & 6) save.jpegSampling = std::array<std::array<int, 2>, 3>{{{1, 1}, {2, 1}, {2, 2}}}[((pick >> 1) & 3) - 1];
        saveImage(out, loaded.image, format, &loaded, save, pages);
        const LoadedImage again = loadImage(out, options);
        if (again.image.width != loaded.image.width || again.image.height != loaded.image.height ||
            again.pages.size() != loaded.pages.size())
            std::abort();
        // Lossless formats give back every sample, on every page.
        if (format != FileFormat::Jpeg && again.image != loaded.image) std::abort();
        for (std::size_t i = 0; i < pages.size(); ++i)
            if (again.pages[i].image != pages[i]) std::abort();
        // A TIFF keeps its page tags, and its tiles where TIFF lets them be written (sides of 16n).
        const TiffLayout &was = loaded.tiffLayout, &is = again.tiffLayout;
        if (format == FileFormat::Tiff &&
            (was.pageNumber != is.pageNumber || was.subfileType != is.subfileType ||
             (was.tileWidth % 16 == 0 && was.tileHeight % 16 == 0 &&
              (was.tileWidth != is.tileWidth || was.tileHeight != is.tileHeight))))
            std::abort();
    } catch (const HostError&) {
    }
    ::close(fd);
    return 0;
}
