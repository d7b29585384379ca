/*
 * Copies rectangles of interleaved samples between a Raster and a caller's buffer with padded
 * rows, and writes them back. fillArea checks a request with checkRequest, sizes the buffer with
 * paddedRowBytes and fills it through fillRows, which takes pixels outside the image from the
 * padding mode. storeArea copies the same layout back through storeRows, limited to a clip inside
 * both the area and the image. blendArea mixes a result image towards the original, sample by
 * sample.
 */
#include "Tiles.h"

#include <algorithm>
#include <cstring>

#include "noctiva/host/Session.h"

namespace noctiva::host {

// Areas that do not overlap give bottom<=top or right<=left, which empty() catches.
Area Area::intersect(const Area& o) const {
    return {std::max(top, o.top), std::max(left, o.left), std::min(bottom, o.bottom), std::min(right, o.right)};
}

std::int32_t paddedRowBytes(int width, int pixelBytes) {
    const std::int64_t tight = std::int64_t(width) * pixelBytes;
    // Rounds the tight row up to 16 bytes and adds 16 more, leaving 16 to 31 bytes past the
    // pixels. Example: 10 pixels of 3 bytes are 30 bytes, rounded to 32, giving 48.
    return std::int32_t((tight + 15) / 16 * 16 + 16);
}

std::uint16_t paddingValue(int padding, int depth) {
    const auto v = std::uint32_t(std::clamp(padding, 0, 255));
    // Maps 0..255 onto 0..32768 with rounding: 255 gives 32768 and 128 gives 16448. Codes outside
    // 0..255 are clamped first.
    return depth == 16 ? std::uint16_t((v * 32768u + 127u) / 255u) : std::uint16_t(v);
}

namespace {

template <typename Sample>
void fillRows(const Raster& image, const Area& area, int lo, int hi, int padding, std::uint8_t* base,
              std::int32_t rowBytes) {
    // planes is the number of samples in each buffer pixel; tight is one row's pixel bytes, and
    // the rest up to rowBytes gets kRowPaddingFill.
    const int planes = hi - lo + 1;
    const Sample constant = Sample(paddingValue(padding, image.depth()));
    const std::size_t tight = std::size_t(area.width()) * std::size_t(planes) * sizeof(Sample);
    const int inLeft = std::clamp(area.left, 0, image.width), inRight = std::clamp(area.right, 0, image.width);
    for (int y = area.top; y < area.bottom; ++y) {
        auto* row = reinterpret_cast<Sample*>(base + std::size_t(y - area.top) * std::size_t(rowBytes));
        std::memset(reinterpret_cast<std::uint8_t*>(row) + tight, kRowPaddingFill, std::size_t(rowBytes) - tight);
        const bool rowInside = y >= 0 && y < image.height;
        // Rows above or below the image read the nearest edge row, which replication uses.
        const int sy = std::clamp(y, 0, image.height - 1);
        auto source = [&](int x) { return reinterpret_cast<const Sample*>(image.at(x, sy)) + lo; };
        // The part of the row inside the image is one flat run when every plane is served.
        const bool flat = rowInside && planes == image.channels && inLeft < inRight;
        // Example: left=-2, right=5 on a 3-wide image gives inLeft=0 and inRight=3, so pixels 0..2
        // go in one copy to buffer pixel 2, and the loop below handles only x=-2, -1, 3 and 4.
        if (flat)
            std::memcpy(row + std::size_t(inLeft - area.left) * std::size_t(planes), source(inLeft),
                        std::size_t(inRight - inLeft) * std::size_t(planes) * sizeof(Sample));
        for (int x = area.left; x < area.right; ++x) {
            // Jumps past the run already copied; the loop's ++x then lands on inRight.
            if (flat && x == inLeft) {
                x = inRight - 1;
                continue;
            }
            Sample* px = row + std::size_t(x - area.left) * std::size_t(planes);
            const bool inside = rowInside && x >= 0 && x < image.width;
            // Replication copies the nearest edge pixel of the nearest row; kPadNone writes 0 and
            // any other code writes the scaled constant. kPadError never reaches here with outside
            // pixels, since checkRequest refused such areas.
            if (inside || padding == kPadReplicate) {
                const Sample* src = source(std::clamp(x, 0, image.width - 1));
                for (int p = 0; p < planes; ++p) px[p] = src[p];
            } else {
                const Sample v = padding == kPadNone ? Sample(0) : constant;
                for (int p = 0; p < planes; ++p) px[p] = v;
            }
        }
    }
}

template <typename Sample>
void storeRows(const Raster& image, const Area& area, const Area& clip, int lo, int hi, const std::uint8_t* base,
               std::int32_t rowBytes) {
    const int planes = hi - lo + 1;
    for (int y = clip.top; y < clip.bottom; ++y) {
        // clip lies inside both the area and the image, so buffer rows and offsets are counted
        // from area.top and area.left.
        const auto* row = reinterpret_cast<const Sample*>(base + std::size_t(y - area.top) * std::size_t(rowBytes));
        const Sample* src = row + std::size_t(clip.left - area.left) * std::size_t(planes);
        auto* dst = reinterpret_cast<Sample*>(image.at(clip.left, y)) + lo;
        // When every plane is stored, the clipped image row is contiguous and one copy serves;
        // otherwise each pixel's planes go in from plane lo, stepping through the image by its
        // channel count.
        if (planes == image.channels) {
            std::memcpy(dst, src, std::size_t(clip.right - clip.left) * std::size_t(planes) * sizeof(Sample));
            continue;
        }
        for (int x = clip.left; x < clip.right; ++x, src += planes, dst += image.channels)
            for (int p = 0; p < planes; ++p) dst[p] = src[p];
    }
}

}  // namespace

std::string checkRequest(const Raster& image, const Area& area, int lo, int hi, int padding) {
    // Planes must satisfy 0 <= lo <= hi < channels.
    if (lo < 0 || hi < lo || hi >= image.channels)
        return "requested planes " + std::to_string(lo) + ".." + std::to_string(hi) + " outside 0.." +
               std::to_string(image.channels - 1);
    // Codes below kPadError or above 255 are unknown.
    if (padding < kPadError || padding > 255) return "invalid padding value " + std::to_string(padding);
    // Only the error mode refuses areas outside the image; every other mode pads them.
    if (padding == kPadError && !area.within(image.bounds()))
        return "requested area [" + std::to_string(area.left) + "," + std::to_string(area.top) + " - " +
               std::to_string(area.right) + "," + std::to_string(area.bottom) +
               ") leaves the image and the module asked for an error on bounds";
    return {};
}

std::string fillArea(const Raster& image, const Area& area, int lo, int hi, int padding,
                     std::vector<std::uint8_t>& buffer, std::int32_t& rowBytes) {
    if (std::string error = checkRequest(image, area, lo, hi, padding); !error.empty()) return error;
    // Example: width 10 with 3 planes at 8 bits is 30 bytes tight, so rowBytes is 48.
    rowBytes = paddedRowBytes(area.width(), (hi - lo + 1) * image.bytesPerSample);
    const std::size_t total = std::size_t(rowBytes) * std::size_t(area.height());
    // The size is checked against the 1 GiB limit before anything is allocated.
    if (total > kMaxAreaBytes) return "requested area of " + std::to_string(total) + " bytes is too large";
    // Every sample of the area is written below and each row's padding gets the fill there, so the
    // buffer kept from the last tile is not filled twice.
    buffer.resize(total);
    if (image.bytesPerSample == 2)
        fillRows<std::uint16_t>(image, area, lo, hi, padding, buffer.data(), rowBytes);
    else
        fillRows<std::uint8_t>(image, area, lo, hi, padding, buffer.data(), rowBytes);
    return {};
}

void storeArea(const Raster& image, const Area& area, const Area& clip, int lo, int hi, const std::uint8_t* data,
               std::int32_t rowBytes) {
    // clip is cut to the area the buffer covers and to the image; nothing is written when they do
    // not overlap.
    const Area c = clip.intersect(area).intersect(image.bounds());
    if (c.empty()) return;
    if (image.bytesPerSample == 2)
        storeRows<std::uint16_t>(image, area, c, lo, hi, data, rowBytes);
    else
        storeRows<std::uint8_t>(image, area, c, lo, hi, data, rowBytes);
}

namespace {
template <class Sample>
void blendRow(const std::uint8_t* original, std::uint8_t* result, std::size_t samples, int amount) {
    const auto* from = reinterpret_cast<const Sample*>(original);
    auto* to = reinterpret_cast<Sample*>(result);
    for (std::size_t i = 0; i < samples; ++i) to[i] = Sample(blendSample(from[i], to[i], amount));
}
}  // namespace

void blendArea(const Raster& original, const Raster& result, const Area& area, int amount) {
    // At kMaxAmount or more the result is kept as it is; an empty area has nothing to blend.
    if (amount >= kMaxAmount || area.empty()) return;
    // Every channel of each pixel is blended, row by row from the area's left edge in both images.
    const std::size_t samples = std::size_t(area.width()) * std::size_t(result.channels);
    for (int y = area.top; y < area.bottom; ++y) {
        if (result.bytesPerSample == 2) blendRow<std::uint16_t>(original.at(area.left, y), result.at(area.left, y), samples, amount);
        else blendRow<std::uint8_t>(original.at(area.left, y), result.at(area.left, y), samples, amount);
    }
}

}  // namespace noctiva::host
