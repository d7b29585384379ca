/*
 * Prints noise measurements, one block of text per file. printNoiseMeasurements reads each file,
 * streamed where possible and otherwise loaded whole, measures it, prints its size and block
 * count, then hands the result to describeNoise for the summary line and the per-band table. A
 * negative sigma stands for a reading that could not be taken and prints as "-".
 */
#include "Measure.h"

#include <cstdio>

#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Stream.h"

namespace noctiva::cli {

namespace {

// Negative means no reading; otherwise two decimals, so 1.234 prints "1.23".
std::string sigmaText(double sigma) {
    if (sigma < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", sigma);
    return text;
}

// Pads to `width`, but always adds at least one space, so a value longer than its column still
// stays apart from the next one.
std::string column(const std::string& text, std::size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 1, ' ');
}

}  // namespace

void describeNoise(const host::NoiseMeasurement& m, std::ostream& out) {
    out << "noise sigma in steps of 1/255 (- where no flat area): luma " << sigmaText(m.luma) << ", chroma "
        << sigmaText(m.chroma) << "; with blotches up to 8 px: luma " << sigmaText(m.lumaWide) << ", chroma "
        << sigmaText(m.chromaWide) << "\n";
    // A negative spread means no flat block gave one, so the texture line is left out.
    if (m.wideSpread >= 0) {
        // The wording flips with this verdict; when it reads as texture, the line says auto
        // follows the fine luma reading.
        const bool texture = host::wideReadsTexture(m);
        out << "wide readings' spread over a flat block: " << sigmaText(m.wideSpread)
            << (texture ? ", texture (noise reads up to " : ", noise (texture reads above ")
            << sigmaText(host::kTextureSpread) << (texture ? "); auto goes by the fine luma reading\n" : ")\n");
    }
    out << "band  Y range   blocks  flat    luma    chroma  wide luma  wide chroma\n";
    // Bands are numbered from 1; the last column is not padded because nothing follows it.
    for (std::size_t b = 0; b < m.bands.size(); ++b) {
        const auto& band = m.bands[b];
        char range[32];
        std::snprintf(range, sizeof range, "%.0f-%.0f", band.lower, band.upper);
        out << column(std::to_string(b + 1), 6) << column(range, 10) << column(std::to_string(band.blocks), 8)
            << column(std::to_string(band.flatBlocks), 8) << column(sigmaText(band.luma), 8)
            << column(sigmaText(band.chroma), 8) << column(sigmaText(band.lumaWide), 11)
            << sigmaText(band.chromaWide) << "\n";
    }
}

int printNoiseMeasurements(const std::vector<std::string>& files, std::uint64_t maxPixels, std::ostream& out) {
    for (const auto& file : files) {
        // Streamed where the file allows, as --auto reads it: no more than a band held.
        host::NoiseMeasurement m;
        int width = 0, height = 0, depth = 0;
        // open gives nothing when the file cannot be streamed; the fallback loads the whole image
        // under the same pixel limit.
        if (const auto stream = host::StreamedFile::open(file, {maxPixels})) {
            m = host::measureNoise(*stream);
            width = stream->width(), height = stream->height(), depth = stream->depth();
        } else {
            const host::LoadedImage loaded = host::loadImage(file, {maxPixels});
            m = host::measureNoise(loaded.image);
            width = loaded.image.width, height = loaded.image.height, depth = loaded.image.depth;
        }
        out << file << ": " << width << " x " << height << ", " << depth << "-bit, " << m.blocksRead
            << " blocks of 16 x 16 read\n";
        describeNoise(m, out);
    }
    // Always 0: a file that cannot be read throws instead of returning a code.
    return 0;
}

}  // namespace noctiva::cli
