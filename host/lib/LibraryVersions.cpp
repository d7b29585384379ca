/*
 * Reports each linked image library's version as built against and as loaded at run time. A build
 * with NOCTIVA_HOST_PAM_ONLY defined links none of these libraries and reports an empty list.
 */
#include "noctiva/host/ImageFile.h"

#ifndef NOCTIVA_HOST_PAM_ONLY
#include <exiv2/exiv2.hpp>
#include <png.h>
#include <tiffio.h>
#include <tiffvers.h>
#include <zlib.h>
#endif

namespace noctiva::host {

#ifdef NOCTIVA_HOST_PAM_ONLY
std::vector<LibraryVersion> imageLibraryVersions() { return {}; }
#else
namespace {
// "LIBTIFF, Version 4.5.0\nCopyright ..." -> "4.5.0"
std::string tiffVersionNumber(const std::string& banner) {
    // The version number starts right after this marker in the banner.
    const std::string marker = "Version ";
    const std::size_t at = banner.find(marker);
    // A banner without the marker is returned up to its first newline, or whole if it has none.
    if (at == std::string::npos) return banner.substr(0, banner.find('\n'));
    const std::size_t start = at + marker.size();
    // With "LIBTIFF, Version 4.5.0\nCopyright", start falls on the 4 and the cut stops at the
    // newline, leaving "4.5.0". If no newline or space follows, npos minus start makes substr take
    // the rest.
    return banner.substr(start, banner.find_first_of("\n ", start) - start);
}
}  // namespace

std::vector<LibraryVersion> imageLibraryVersions() {
    // Each entry pairs the header's compile-time string with what the loaded library returns. Both
    // libtiff banners are reduced to their number.
    return {
        {"libpng", PNG_LIBPNG_VER_STRING, png_get_libpng_ver(nullptr)},
        {"libtiff", tiffVersionNumber(TIFFLIB_VERSION_STR), tiffVersionNumber(TIFFGetVersion())},
        {"zlib", ZLIB_VERSION, zlibVersion()},
        {"exiv2", EXV_PACKAGE_VERSION, Exiv2::versionString()},
    };
}
#endif

}  // namespace noctiva::host
