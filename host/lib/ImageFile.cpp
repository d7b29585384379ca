#include "noctiva/host/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "ImageFileInternal.h"
#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "noctiva/host/Error.h"

namespace noctiva::host {

namespace fs = std::filesystem;

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void checkExtent(const Image& image, const std::string& name) {
    if (image.width <= 0 || image.height <= 0) throw HostError(name, "image is empty");
    if (image.width > kMaxImageExtent || image.height > kMaxImageExtent)
        throw HostError(name, "image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                                  " pixels is larger than 32767 in a dimension");
}

// Every format the host reads and writes, by each name `--format` and a file's extension know it
// by: a new format is one more line here.
struct FormatName {
    std::string_view name;
    FileFormat format;
};
constexpr FormatName kFormatNames[] = {
    {"png", FileFormat::Png},
    {"tif", FileFormat::Tiff},
    {"tiff", FileFormat::Tiff},
    {"pam", FileFormat::Pam},
};

// Standard input is staged in an unnamed file, as large as an image file may sensibly be.
constexpr std::uint64_t kMaxStandardInputBytes = std::uint64_t(4) << 30;

}  // namespace

bool formatFromName(std::string_view name, FileFormat& format) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const FormatName& known : kFormatNames)
        if (known.name == lower) {
            format = known.format;
            return true;
        }
    return false;
}

bool formatFromExtension(const fs::path& path, FileFormat& format) {
    const std::string ext = path.extension().string();
    return ext.size() > 1 && formatFromName(std::string_view(ext).substr(1), format);
}

std::string formatNames() {
    std::string names;
    for (const FormatName& known : kFormatNames) names += (names.empty() ? "" : ", ") + std::string(known.name);
    return names;
}

namespace {

// Reads an open file; TIFF is read again by `tiffPath` (libtiff opens files itself), so `file`
// must stay open meanwhile when that names it.
LoadedImage loadOpened(std::FILE* file, const std::string& tiffPath, const std::string& name) {
    unsigned char magic[8] = {};
    const std::size_t got = std::fread(magic, 1, sizeof magic, file);
    if (got == 0) throw HostError(name, "file is empty");
    std::rewind(file);

    static const unsigned char pngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool isPng = got == 8 && std::memcmp(magic, pngMagic, 8) == 0;
    const bool isTiff = got >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && (magic[2] == 42 || magic[2] == 43) && magic[3] == 0) ||
                                     (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && (magic[3] == 42 || magic[3] == 43)));
    const bool isPam = got >= 3 && magic[0] == 'P' && magic[1] == '7' && std::isspace(magic[2]);
    LoadedImage loaded;
    if (isPam) {
        loaded.format = FileFormat::Pam;
        loaded.image = detail::readPam(file, name);
    } else if (isPng) {
        loaded.format = FileFormat::Png;
        loaded.image = detail::readPng(file, name);
    } else if (isTiff) {
        loaded.format = FileFormat::Tiff;
        loaded.image = detail::readTiff(tiffPath);
    } else {
        throw HostError(name, "not a PNG or TIFF file (nor a PAM file)");
    }
    checkExtent(loaded.image, name);
    if (loaded.image.depth == 16) {
        loaded.original16 = loaded.image.samples16;
        for (auto& s : loaded.image.samples16) s = hostFromFile16(s);
    }
    return loaded;
}

}  // namespace

LoadedImage loadImage(const fs::path& path) {
    if (path == "-") {
        const std::string name = "standard input";
        int fd = -1;
        try {
            fd = vek::filesystem::spoolStandardInput(kMaxStandardInputBytes);
        } catch (const vek::filesystem::FileException& e) {
            throw HostError(name, e.reason());
        }
        std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
        if (!file) {
            ::close(fd);
            throw HostError(name, std::string("cannot read: ") + std::strerror(errno));
        }
        return loadOpened(file.get(), "/dev/fd/" + std::to_string(fd), name);
    }
    const std::string name = path.string();
    std::error_code ec;
    if (fs::is_directory(path, ec)) throw HostError(name, "is a directory");
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
    if (!file) throw HostError(name, std::string("cannot open: ") + std::strerror(errno));
    return loadOpened(file.get(), name, name);
}

std::vector<std::uint16_t> fileSamples16(const Image& image, const std::vector<std::uint16_t>& original16) {
    std::vector<std::uint16_t> out(image.sampleCount());
    const bool haveOriginal = original16.size() == out.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint16_t h = image.sample(i);
        out[i] = haveOriginal && hostFromFile16(original16[i]) == h ? original16[i] : fileFromHost16(h);
    }
    return out;
}

void encodeImage(int fd, const std::string& name, const Image& image, FileFormat format, const LoadedImage* source) {
    if (fd < 0) throw HostError(name, std::string("cannot write file: ") + std::strerror(errno));
    if ((image.channels != 3 && image.channels != 4) || (image.depth != 8 && image.depth != 16)) {
        ::close(fd);
        throw HostError(name, "only RGB and RGBA images of 8 or 16 bits can be written");
    }
    try {
        checkExtent(image, name);
        if (!image.samplesMatchSize()) throw HostError(name, "image buffer does not match its size");
    } catch (...) {
        ::close(fd);
        throw;
    }

    Image fileImage;
    const Image* toWrite = &image;
    if (image.depth == 16) {
        fileImage = Image(image.width, image.height, image.channels, 16);
        const bool sameShape = source && source->image.width == image.width &&
                               source->image.height == image.height && source->image.channels == image.channels;
        fileImage.samples16 = fileSamples16(image, sameShape ? source->original16 : std::vector<std::uint16_t>{});
        toWrite = &fileImage;
    }

    if (format == FileFormat::Pam) {
        std::FILE* file = ::fdopen(fd, "wb");
        if (file == nullptr) ::close(fd);
        detail::writePam(file, name, *toWrite);
    } else if (format == FileFormat::Png) {
        detail::writePng(fd, name, *toWrite);
    } else {
        detail::writeTiff(fd, name, *toWrite);
    }
}

void saveImage(const fs::path& path, const Image& image, FileFormat format, const LoadedImage* source) {
    const std::string name = path.string();
    try {
        vek::filesystem::OutputFile file(path);
        encodeImage(::dup(file.fd()), name, image, format, source);
        file.commit();
    } catch (const vek::filesystem::FileException& e) {
        throw HostError(name, e.reason());
    }
}

}  // namespace noctiva::host
