// TIFF files in layouts our own writer never produces, written with libtiff.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "noctiva/host/Image.h"

namespace testsupport {

struct TiffLayout {
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t rowsPerStrip = 0;               // 0: libtiff's choice
    uint32_t tileWidth = 0, tileHeight = 0;  // tiles instead of strips when set
};

// Writes `image`'s samples as they are (16-bit ones unscaled); a fourth RGB channel is alpha.
inline void writeTiff(const std::filesystem::path& path, const noctiva::host::Image& image, const TiffLayout& layout = {}) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(image.channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(image.depth));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, layout.compression);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, layout.photometric);
    if (layout.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (layout.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, uint16_t(INKSET_CMYK));
    std::vector<uint16_t> colourMap(std::size_t(1) << image.depth, 0);
    if (layout.photometric == PHOTOMETRIC_PALETTE)
        TIFFSetField(t, TIFFTAG_COLORMAP, colourMap.data(), colourMap.data(), colourMap.data());
    if (image.channels == 4 && layout.photometric == PHOTOMETRIC_RGB) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
    const std::size_t pixelBytes = std::size_t(image.channels) * (image.depth / 8);
    const auto* bytes = image.depth == 16 ? reinterpret_cast<const std::uint8_t*>(image.samples16.data())
                                          : image.samples8.data();
    const auto at = [&](int x, int y) { return bytes + (std::size_t(y) * image.width + x) * pixelBytes; };
    if (layout.tileWidth) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, layout.tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, layout.tileHeight);
        const int tw = int(layout.tileWidth), th = int(layout.tileHeight);
        std::vector<std::uint8_t> tile(std::size_t(tw) * th * pixelBytes);
        for (int ty = 0; ty < image.height; ty += th)
            for (int tx = 0; tx < image.width; tx += tw) {
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = ty; y < std::min(ty + th, image.height); ++y)
                    std::memcpy(&tile[std::size_t(y - ty) * tw * pixelBytes], at(tx, y),
                                std::size_t(std::min(tw, image.width - tx)) * pixelBytes);
                ASSERT_GE(TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0), 0);
            }
    } else {
        if (layout.rowsPerStrip) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
        for (int y = 0; y < image.height; ++y)
            ASSERT_GE(TIFFWriteScanline(t, const_cast<std::uint8_t*>(at(0, y)), uint32_t(y), 0), 0);
    }
    TIFFClose(t);
}

}  // namespace testsupport
