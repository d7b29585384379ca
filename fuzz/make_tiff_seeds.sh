#!/usr/bin/env bash
# Writes the TIFF layout seeds of fuzz/corpus/image_readers with libtiff: tiles and separate planes,
# deflate with the horizontal predictor, LZW. Small pictures (a gradient), so the fuzzer mutates
# the structure rather than the pixels. Usage: bash fuzz/make_tiff_seeds.sh [FOLDER]
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/image_readers}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/seeds.cpp" <<'EOF'
#include <tiffio.h>
#include <cstdint>
#include <string>
#include <vector>
struct Seed { const char* name; uint16_t spp, bits, compression, predictor; bool separate; uint32_t tile; };
int main(int, char** argv) {
    const Seed seeds[] = {
        {"planar-rgb8-lzw.tif", 3, 8, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, true, 0},
        {"planar-rgba16-deflate.tif", 4, 16, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, true, 0},
        {"tiled-planar-rgb8-deflate.tif", 3, 8, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, true, 16},
        {"tiled-rgba16-lzw.tif", 4, 16, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false, 16},
        {"deflate-predictor-grey16.tif", 1, 16, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_HORIZONTAL, false, 0},
    };
    const uint32_t w = 20, h = 18;
    for (const Seed& s : seeds) {
        TIFF* t = TIFFOpen((std::string(argv[1]) + "/" + s.name).c_str(), "w");
        if (!t) return 1;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
        if (s.predictor != PREDICTOR_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
        if (s.spp == 4) {
            const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
        }
        const uint16_t planes = s.separate ? s.spp : 1, perChunk = s.spp / planes, bytes = s.bits / 8;
        // Sample (x, y, c) of the gradient, as stored.
        auto put = [&](std::vector<uint8_t>& to, std::size_t at, uint32_t x, uint32_t y, uint16_t c) {
            const uint32_t v = (x * 13 + y * 7 + c * 50) * (s.bits == 16 ? 257 : 1) & (s.bits == 16 ? 0xFFFF : 0xFF);
            for (uint16_t b = 0; b < bytes; ++b) to[at * bytes + b] = uint8_t(v >> (8 * b));
        };
        if (s.tile) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
            TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
            std::vector<uint8_t> tile(std::size_t(s.tile) * s.tile * perChunk * bytes);
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t ty = 0; ty < h; ty += s.tile)
                    for (uint32_t tx = 0; tx < w; tx += s.tile) {
                        for (uint32_t y = 0; y < s.tile; ++y)
                            for (uint32_t x = 0; x < s.tile; ++x)
                                for (uint16_t c = 0; c < perChunk; ++c)
                                    put(tile, (std::size_t(y) * s.tile + x) * perChunk + c, tx + x, ty + y, uint16_t(p + c));
                        if (TIFFWriteTile(t, tile.data(), tx, ty, 0, p) < 0) return 1;
                    }
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(7));
            std::vector<uint8_t> row(std::size_t(w) * perChunk * bytes);
            for (uint16_t p = 0; p < planes; ++p)
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; ++x)
                        for (uint16_t c = 0; c < perChunk; ++c) put(row, std::size_t(x) * perChunk + c, x, y, uint16_t(p + c));
                    if (TIFFWriteScanline(t, row.data(), y, p) < 0) return 1;
                }
        }
        TIFFClose(t);
    }
    return 0;
}
EOF
"${CXX:-c++}" -std=c++17 -O1 -o "$work/seeds" "$work/seeds.cpp" -ltiff
"$work/seeds" "$out"
