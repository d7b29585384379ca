// PAM (P7): RGB or RGB_ALPHA, maxval 255 or 65535, samples big-endian. The Windows host's only
// format (there is no Windows libpng or libtiff in Debian); the Linux host reads and writes it too,
// so images move between the two losslessly.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ImageFileInternal.h"
#include "noctiva/host/Error.h"

namespace noctiva::host::detail {

namespace {

// Deleter for the unique_ptr in writePam, so the stream is closed even when writing throws.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The next header token; comments run to the end of the line.
std::string token(std::FILE* file) {
    std::string t;
    int c;
    // A token ends at exactly one whitespace character, which is consumed with it. After ENDHDR
    // this leaves the stream on the first pixel byte that follows the newline.
    while ((c = std::fgetc(file)) != EOF) {
        if (c == '#') {
            // A comment ends a token that has already begun; otherwise reading goes on with the
            // next line.
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
            if (!t.empty()) break;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!t.empty()) break;
        } else {
            t += char(c);
            // A token stops growing at 65 characters, so a header cannot build an unbounded
            // string; the over-long token then fails whichever check it meets.
            if (t.size() > 64) break;
        }
    }
    return t;
}

int headerNumber(std::FILE* file, const std::string& name, const char* field) {
    const std::string t = token(file);
    // At most nine digits keep std::stoi within int, because the largest such value, 999999999, is
    // below 2^31. Signs, empty tokens and any other characters are refused.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
        throw HostError(name, std::string("PAM header: bad ") + field);
    return std::stoi(t);
}

}  // namespace

Image readPam(std::FILE* file, const std::string& name, const ReadLimits& limits) {
    if (token(file) != "P7") throw HostError(name, "not a PAM file");
    int width = -1, height = -1, depth = -1, maxval = -1;
    std::string tupleType;
    // Fields may come in any order. A repeated field keeps its last value, and a field that never
    // appears stays at -1 or empty for the checks below.
    for (;;) {
        const std::string key = token(file);
        if (key.empty()) throw HostError(name, "PAM header has no ENDHDR");
        if (key == "ENDHDR") break;
        if (key == "WIDTH") width = headerNumber(file, name, "WIDTH");
        else if (key == "HEIGHT") height = headerNumber(file, name, "HEIGHT");
        else if (key == "DEPTH") depth = headerNumber(file, name, "DEPTH");
        else if (key == "MAXVAL") maxval = headerNumber(file, name, "MAXVAL");
        else if (key == "TUPLTYPE") tupleType = token(file);
        else throw HostError(name, "PAM header: unknown field " + key);
    }
    if (width <= 0 || height <= 0) throw HostError(name, "PAM header: missing or zero size");
    if (width > kMaxFileExtent || height > kMaxFileExtent)
        throw HostError(name, "image of " + std::to_string(width) + " x " + std::to_string(height) +
                                  " pixels is larger than " + std::to_string(kMaxFileExtent) + " in a dimension");
    // Here depth is the channel count: 3 must pair with RGB and 4 with RGB_ALPHA, or the tuple
    // type may be left out.
    if (!((depth == 3 && (tupleType.empty() || tupleType == "RGB")) ||
          (depth == 4 && (tupleType.empty() || tupleType == "RGB_ALPHA"))))
        throw HostError(name, "only RGB and RGB_ALPHA PAM files are supported");
    if (maxval != 255 && maxval != 65535) throw HostError(name, "only PAM files of maxval 255 or 65535 are supported");
    checkDeclaredSize(name, std::uint64_t(width), std::uint64_t(height), depth, maxval == 255 ? 1 : 2, limits, 1);

    Image image(width, height, depth, maxval == 255 ? 8 : 16);
    // image.depth is bits per sample (8 or 16), not the PAM channel count held in the local depth.
    const std::size_t bytesPerSample = image.depth == 8 ? 1 : 2;
    std::vector<unsigned char> row(std::size_t(width) * std::size_t(depth) * bytesPerSample);
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        // Each row is read whole. Samples go into the image in file order, with channels
        // interleaved, through one running index.
        if (std::fread(row.data(), 1, row.size(), file) != row.size()) throw HostError(name, "PAM file is truncated");
        for (std::size_t i = 0; i < row.size(); i += bytesPerSample)
            image.setSample(at++, bytesPerSample == 1 ? row[i] : std::uint16_t((row[i] << 8) | row[i + 1]));
    }
    return image;
}

void writePam(std::FILE* raw, const std::string& name, const Image& image) {
    // Owning the stream from the first line closes it on every path, including each throw below.
    std::unique_ptr<std::FILE, FileCloser> file(raw);
    // A null stream is treated as a failed open and reported from errno.
    if (!file) throw HostError(name, std::string("cannot write file: ") + std::strerror(errno));
    const bool wide = image.depth == 16;
    const std::string header = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " + std::to_string(image.height) +
                               "\nDEPTH " + std::to_string(image.channels) + "\nMAXVAL " + (wide ? "65535" : "255") +
                               "\nTUPLTYPE " + (image.channels == 4 ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    std::vector<unsigned char> bytes;
    if (wide) {
        bytes.reserve(image.samples16.size() * 2);
        // High byte first, matching what readPam expects.
        for (const std::uint16_t s : image.samples16) {
            bytes.push_back((unsigned char)(s >> 8));
            bytes.push_back((unsigned char)s);
        }
    } else {
        // Eight-bit samples are written exactly as they are held.
        bytes = image.samples8;
    }
    const bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size() &&
                    std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    // The stream is released and closed by hand so that a failing fclose, which can report
    // buffered data that never reached the file, also counts as an error.
    std::FILE* f = file.release();
    if (std::fclose(f) != 0 || !ok) throw HostError(name, std::string("cannot write file: ") + std::strerror(errno));
}

}  // namespace noctiva::host::detail

#if NOCTIVA_HOST_PAM_ONLY
// This build has no PNG, TIFF or JPEG library.
namespace noctiva::host::detail {
namespace {
// Closes the descriptor it was given before throwing, so a refused write does not leave it open.
[[noreturn]] void refuseWrite(int fd, const std::string& name) {
    ::close(fd);
    throw HostError(name, "this build writes PAM files only");
}
}  // namespace
void readPng(std::FILE*, const std::string& name, const ReadLimits&, LoadedImage&) {
    throw HostError(name, "this build reads PAM files only");
}
void readTiff(const std::string& path, const ReadLimits&, LoadedImage&) {
    throw HostError(path, "this build reads PAM files only");
}
void readJpeg(std::FILE*, const std::string& name, const ReadLimits&, LoadedImage&) {
    throw HostError(name, "this build reads PAM files only");
}
void writePng(int fd, const std::string& name, const Image&, const WriteContext&) { refuseWrite(fd, name); }
void writeTiff(int fd, const std::string& name, const std::vector<TiffPage>&) { refuseWrite(fd, name); }
void writeJpeg(int fd, const std::string& name, const Image&, const WriteContext&) { refuseWrite(fd, name); }
void addExifToTiffFile(const std::string&, const std::string&, const std::vector<std::uint8_t>&,
                       const std::vector<std::uint8_t>&) {}
// This build has no Exif support: orientation 0, empty Exif data, and addExifToTiffFile leaves the
// file unchanged.
int exifOrientation(const std::vector<std::uint8_t>&) { return 0; }
std::vector<std::uint8_t> exifOfOrientation(int) { return {}; }
}  // namespace noctiva::host::detail
#endif
