// EXIF through exiv2. A TIFF keeps its EXIF in a directory of its own, not as a block: exiv2 turns
// it into the block JPEG and PNG hold, and writes a block back into a finished TIFF file. The
// orientation is read from a block, and a block of the orientation alone made for --strip.
#include <exiv2/exiv2.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "ImageFileInternal.h"
#include "noctiva/host/Error.h"

namespace noctiva::host::detail {

namespace {

// The image's own structure (size, strips, samples) is the TIFF writer's business: only the
// photo's description moves between files.
bool describesThePhoto(const Exiv2::Exifdatum& d) {
    const std::string group = d.groupName();
    if (group == "Photo" || group == "GPSInfo" || group == "Iop") return true;
    if (group != "Image") return false;
    static const char* const kept[] = {"Make", "Model", "Orientation", "DateTime", "Software",
                                       "Artist", "Copyright", "ImageDescription"};
    for (const char* tag : kept)
        if (d.tagName() == tag) return true;
    return false;
}

void quiet() { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); }

// exiv2 0.28 (Debian 13) dropped AnyError and toLong for Error and toInt64.
#if EXIV2_TEST_VERSION(0, 28, 0)
using ExivError = Exiv2::Error;
std::int64_t integerOf(const Exiv2::Exifdatum& d) { return d.toInt64(); }
#else
using ExivError = Exiv2::AnyError;
std::int64_t integerOf(const Exiv2::Exifdatum& d) { return d.toLong(); }
#endif

}  // namespace

std::vector<std::uint8_t> exifFromTiffFile(const std::string& path) {
    quiet();
    try {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData photo;
        for (const Exiv2::Exifdatum& d : image->exifData())
            if (describesThePhoto(d)) photo.add(d);
        if (photo.empty()) return {};
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, photo);
        return blob;
    } catch (const ExivError&) {
        return {};  // an unreadable EXIF directory costs the EXIF, not the picture
    }
}

void addExifToTiffFile(const std::string& path, const std::string& name, const std::vector<std::uint8_t>& exif,
                       const std::vector<std::uint8_t>& iptc) {
    quiet();
    try {
        Exiv2::ExifData given;
        Exiv2::ExifParser::decode(given, exif.data(), std::uint32_t(exif.size()));
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        image->writeXmpFromPacket(true);  // the XMP the TIFF writer stored stays byte for byte
        // exiv2 writes IPTC from what it parsed and would drop records it did not: hand it ours.
        Exiv2::IptcData records;
        if (!iptc.empty() && Exiv2::IptcParser::decode(records, iptc.data(), std::uint32_t(iptc.size())) == 0)
            image->setIptcData(records);
        Exiv2::ExifData& target = image->exifData();
        bool any = false;
        for (const Exiv2::Exifdatum& d : given)
            if (describesThePhoto(d)) {
                target[d.key()] = d.value();
                any = true;
            }
        if (any) image->writeMetadata();
    } catch (const ExivError& e) {
        throw HostError(name, std::string("cannot write EXIF into TIFF: ") + e.what());
    }
}

int exifOrientation(const std::vector<std::uint8_t>& exif) {
    if (exif.empty()) return 0;
    quiet();
    try {
        Exiv2::ExifData data;
        Exiv2::ExifParser::decode(data, exif.data(), std::uint32_t(exif.size()));
        const auto it = data.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (it == data.end() || it->count() == 0) return 0;
        const std::int64_t orientation = integerOf(*it);
        return orientation >= 1 && orientation <= 8 ? int(orientation) : 0;
    } catch (const ExivError&) {
        return 0;
    }
}

std::vector<std::uint8_t> exifOfOrientation(int orientation) {
    quiet();
    Exiv2::ExifData data;
    data["Exif.Image.Orientation"] = std::uint16_t(orientation);
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
    return blob;
}

}  // namespace noctiva::host::detail
