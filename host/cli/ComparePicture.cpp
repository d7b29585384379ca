/*
 * Builds the before/after comparison picture and draws its text labels with a small built-in
 * bitmap font. comparePicture checks the sizes and the crop, picks a label scale from the crop's
 * size, then copies each source region through host::mapPoint so stored pixels land upright,
 * turning samples into 8 bits with to8. Labels go on last, over the copied pixels. fillBox clips
 * to the picture, so label boxes and dividers may reach past its edges.
 */
#include "ComparePicture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "noctiva/host/Orientation.h"

namespace noctiva::cli {

using host::Image;
using host::Selection;

namespace {

// Each glyph cell is 5 x 7 font pixels; kPadding is the black border, in font pixels, around the
// whole text.
constexpr int kGlyphWidth = 5, kGlyphHeight = 7, kPadding = 2;

struct Glyph {
    char letter;
    std::array<std::uint8_t, kGlyphHeight> rows;  // bit 4 is the leftmost column
};

// Holds only the characters the two labels use plus the blank, searched linearly by glyphFor.
constexpr std::array<Glyph, 8> kFont{{
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'a', {0b00000, 0b00000, 0b01110, 0b00001, 0b01111, 0b10001, 0b01111}},
    {'b', {0b10000, 0b10000, 0b11110, 0b10001, 0b10001, 0b10001, 0b11110}},
    {'e', {0b00000, 0b00000, 0b01110, 0b10001, 0b11111, 0b10000, 0b01110}},
    {'f', {0b00110, 0b01001, 0b01000, 0b11100, 0b01000, 0b01000, 0b01000}},
    {'o', {0b00000, 0b00000, 0b01110, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'r', {0b00000, 0b00000, 0b10110, 0b11001, 0b10000, 0b10000, 0b10000}},
    {'t', {0b01000, 0b01000, 0b11100, 0b01000, 0b01000, 0b01001, 0b00110}},
}};

// Returns the first glyph whose letter matches and throws std::invalid_argument for any other
// character, e.g. an upper-case 'B'.
const Glyph& glyphFor(char c) {
    for (const Glyph& g : kFont)
        if (g.letter == c) return g;
    throw std::invalid_argument(std::string("the label font has no glyph for '") + c + "'");
}

// Samples that are not 16-bit are clamped to 255; 16-bit samples are clamped to host::kHost16Max
// and rescaled with rounding, adding half the maximum before dividing, so 0 maps to 0 and
// kHost16Max to 255.
std::uint8_t to8(std::uint16_t sample, int depth) {
    if (depth != 16) return std::uint8_t(std::min<std::uint16_t>(sample, 255));
    const std::uint32_t h = std::min<std::uint32_t>(sample, host::kHost16Max);
    return std::uint8_t((h * 255u + host::kHost16Max / 2) / host::kHost16Max);
}

// The loop bounds clip the box to the picture, so a negative origin or an oversized box draws only
// its visible part; only channels 0 to 2 are set.
void fillBox(Image& picture, int x0, int y0, int w, int h, std::uint16_t value) {
    for (int y = std::max(0, y0); y < std::min(picture.height, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(picture.width, x0 + w); ++x)
            for (int c = 0; c < 3; ++c) picture.set(x, y, c, value);
}

// Copies `region` (of the picture as shown with `orientation`) of `source` into `picture` at
// (dx, dy), columns [fromColumn, toColumn) only.
void blit(Image& picture, const Image& source, int orientation, const Selection& region, int dx, int dy,
          int fromColumn, int toColumn) {
    for (int y = 0; y < region.height; ++y)
        for (int x = fromColumn; x < toColumn; ++x) {
            // The region is given as the picture is shown, so each shown point is turned back into
            // the stored grid of `source` for this orientation before reading.
            const host::Point stored = host::mapPoint({region.x + x, region.y + y}, host::Grid::Shown, orientation,
                                                      source.width, source.height);
            for (int c = 0; c < 3; ++c)
                picture.set(dx + x, dy + y, c, to8(source.at(stored.x, stored.y, c), source.depth));
        }
}

}  // namespace

int labelWidth(std::string_view text, int scale) {
    // Each glyph takes 5 columns plus a 1-column gap, minus the gap after the last, plus padding
    // on both sides: "after" at scale 1 is 5 * 6 - 1 + 4 = 33, "before" is 39.
    return (int(text.size()) * (kGlyphWidth + 1) - 1 + 2 * kPadding) * scale;
}
// 7 rows plus 2 on each side: 11 at scale 1, 22 at scale 2.
int labelHeight(int scale) { return (kGlyphHeight + 2 * kPadding) * scale; }

void drawLabel(Image& picture, int x, int y, std::string_view text, int scale) {
    for (char c : text) glyphFor(c);  // refuse before drawing anything
    fillBox(picture, x, y, labelWidth(text, scale), labelHeight(scale), 0);
    const int top = y + kPadding * scale;
    int left = x + kPadding * scale;
    for (char c : text) {
        const Glyph& g = glyphFor(c);
        for (int row = 0; row < kGlyphHeight; ++row)
            for (int col = 0; col < kGlyphWidth; ++col)
                if (g.rows[std::size_t(row)] & (1u << (kGlyphWidth - 1 - col)))
                    fillBox(picture, left + col * scale, top + row * scale, scale, scale, 255);
        // Steps past the glyph and its one-column gap, scaled.
        left += (kGlyphWidth + 1) * scale;
    }
}

Image comparePicture(const Image& before, const Image& after, const std::optional<Selection>& crop,
                     CompareLayout layout, int orientation) {
    if (before.width != after.width || before.height != after.height)
        throw std::invalid_argument("before and after differ in size");
    const host::Point shown = host::shownSize(orientation, before.width, before.height);
    // Without a crop the region is the whole picture as shown, with width and height swapped for
    // orientations that turn it.
    const Selection region = crop.value_or(Selection{0, 0, shown.x, shown.y});
    // The sums are taken in long so a huge crop cannot wrap around and pass the check.
    if (region.x < 0 || region.y < 0 || region.width <= 0 || region.height <= 0 ||
        long(region.x) + region.width > shown.x || long(region.y) + region.height > shown.y)
        throw std::invalid_argument("crop " + std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                                    std::to_string(region.width) + "," + std::to_string(region.height) +
                                    " lies outside the " + std::to_string(shown.x) + " x " +
                                    std::to_string(shown.y) + " image");
    // Labels grow with the picture so they stay readable on large images.
    const int scale = std::max(1, std::min(region.width, region.height) / 160);
    // Example: a 1000 x 600 region gives scale 600 / 160 = 3, so margin 9 and labels drawn with 3
    // x 3 font pixels.
    const int margin = 3 * scale;

    if (layout == CompareLayout::SideBySide) {
        // A 1000-wide region gives a gap of 10 and a 2010-wide picture; regions under 200 wide
        // still get 2.
        const int gap = std::max(2, region.width / 100);
        Image picture(2 * region.width + gap, region.height, 3, 8);
        // The gap is painted white between the two copies; the copies never cover it.
        fillBox(picture, region.width, 0, gap, region.height, 255);
        blit(picture, before, orientation, region, 0, 0, 0, region.width);
        blit(picture, after, orientation, region, region.width + gap, 0, 0, region.width);
        drawLabel(picture, margin, margin, "before", scale);
        drawLabel(picture, region.width + gap + margin, margin, "after", scale);
        return picture;
    }
    // Split keeps one frame: columns left of `middle` come from `before`, the rest from `after`,
    // both from the same region.
    Image picture(region.width, region.height, 3, 8);
    const int middle = region.width / 2;
    blit(picture, before, orientation, region, 0, 0, 0, middle);
    blit(picture, after, orientation, region, 0, 0, middle, region.width);
    // The white divider overwrites the first column taken from `after`; with width 1001, middle is
    // 500.
    fillBox(picture, middle, 0, 1, region.height, 255);
    drawLabel(picture, margin, margin, "before", scale);
    // The "after" label is right-aligned against the margin.
    drawLabel(picture, region.width - margin - labelWidth("after", scale), margin, "after", scale);
    return picture;
}

}  // namespace noctiva::cli
