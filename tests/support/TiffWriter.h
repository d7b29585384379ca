// TIFF files in layouts our own writer never produces, written with libtiff.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "noctiva/host/Image.h"

namespace testsupport {

struct TiffLayout {
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t rowsPerStrip = 0;               // 0: libtiff's choice
    uint32_t tileWidth = 0, tileHeight = 0;  // tiles instead of strips when set
    bool separatePlanes = false;             // a plane per channel
    uint16_t predictor = PREDICTOR_NONE;
    std::function<void(TIFF*)> tags = {};    // further tags to set
};

// A TIFF for `image`'s shape and `layout`'s tags, strips or tiles not yet set up; null when it
// cannot be created.
inline TIFF* openTiff(const std::filesystem::path& path, const noctiva::host::Image& image, const TiffLayout& layout) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return t;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(image.channels));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(image.depth));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(layout.separatePlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, layout.compression);
    if (layout.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, layout.predictor);
    if (layout.tags) layout.tags(t);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, layout.photometric);
    if (layout.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (layout.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(t, TIFFTAG_INKSET, uint16_t(INKSET_CMYK));
    if ((image.channels == 4 && layout.photometric == PHOTOMETRIC_RGB) ||
        (image.channels == 2 && layout.photometric == PHOTOMETRIC_MINISBLACK)) {
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
    if (layout.tileWidth) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, layout.tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, layout.tileHeight);
    } else if (layout.rowsPerStrip) {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    }
    return t;
}

// Writes `image`'s samples as they are (16-bit ones unscaled); a fourth RGB or second grey channel is alpha.
inline void writeTiff(const std::filesystem::path& path, const noctiva::host::Image& image, const TiffLayout& layout = {}) {
    TIFF* t = openTiff(path, image, layout);
    ASSERT_NE(t, nullptr);
    std::vector<uint16_t> colourMap(std::size_t(1) << image.depth, 0);
    if (layout.photometric == PHOTOMETRIC_PALETTE)
        TIFFSetField(t, TIFFTAG_COLORMAP, colourMap.data(), colourMap.data(), colourMap.data());
    const std::size_t sampleBytes = std::size_t(image.depth / 8), pixelBytes = std::size_t(image.channels) * sampleBytes;
    const int planes = layout.separatePlanes ? image.channels : 1;
    // What a strip or tile holds of a pixel.
    const std::size_t chunkPixel = pixelBytes / std::size_t(planes);
    const auto* bytes = image.depth == 16 ? reinterpret_cast<const std::uint8_t*>(image.samples16.data())
                                          : image.samples8.data();
    // `n` pixels from (x, y) of plane `plane` (all samples when contiguous).
    const auto copy = [&](std::uint8_t* to, int x, int y, int n, int plane) {
        const std::uint8_t* from = bytes + (std::size_t(y) * image.width + x) * pixelBytes + std::size_t(plane) * chunkPixel;
        for (int i = 0; i < n; ++i, from += pixelBytes, to += chunkPixel) std::memcpy(to, from, chunkPixel);
    };
    if (layout.tileWidth) {
        const int tw = int(layout.tileWidth), th = int(layout.tileHeight);
        std::vector<std::uint8_t> tile(std::size_t(tw) * th * chunkPixel);
        for (int plane = 0; plane < planes; ++plane)
            for (int ty = 0; ty < image.height; ty += th)
                for (int tx = 0; tx < image.width; tx += tw) {
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int y = ty; y < std::min(ty + th, image.height); ++y)
                        copy(&tile[std::size_t(y - ty) * tw * chunkPixel], tx, y, std::min(tw, image.width - tx), plane);
                    ASSERT_GE(TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(plane)), 0);
                }
    } else {
        std::vector<std::uint8_t> row(std::size_t(image.width) * chunkPixel);
        for (int plane = 0; plane < planes; ++plane)
            for (int y = 0; y < image.height; ++y) {
                copy(row.data(), 0, y, image.width, plane);
                ASSERT_GE(TIFFWriteScanline(t, row.data(), uint32_t(y), uint16_t(plane)), 0);
            }
    }
    TIFFClose(t);
}

}  // namespace testsupport
