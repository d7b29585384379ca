/*
 * Text helpers for error messages. oneLine escapes control characters so that a value prints on a
 * single line, and quotedValue wraps that result in double quotes. closestName and didYouMean
 * suggest the nearest known name for a mistyped one. Matching ignores case and uses an edit
 * distance that counts a swap of neighbouring characters as a single edit.
 */
#include "noctiva/host/Error.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace noctiva::host {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Edits from `a` to `b`: insertions, deletions, replacements and swaps of neighbours.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] holds the distance between the first i characters of a and the first j characters of
    // b. Row and column zero count pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Adjacent transposition: "ab" to "ba" costs 1 here instead of 2 replacements.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

// Newline, carriage return and tab get their C escapes. Other bytes below 0x20, and 0x7F, become
// \x with two lowercase hex digits: byte 0x1B becomes \x1b. Bytes from 0x80 upward are kept as
// they are.
std::string oneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string quotedValue(std::string_view value) {
    // Appended rather than "\"" + ...: GCC 12 warns there of an overlap that cannot happen.
    std::string quoted = "\"";
    quoted += oneLine(value);
    quoted += '"';
    return quoted;
}

std::optional<std::string> closestName(std::string_view given, const std::vector<std::string>& names) {
    const std::string wanted = lower(given);
    // One edit in a short name, two from 8 characters on, three from 12.
    const std::size_t allowed = std::clamp<std::size_t>(wanted.size() / 4, 1, 3);
    std::optional<std::string> best;
    // Starting one above the budget means only names within the budget can ever become best.
    std::size_t bestDistance = allowed + 1;
    bool tied = false;
    for (const std::string& name : names) {
        const std::size_t distance = editDistance(wanted, lower(name));
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
            tied = false;
        } else if (distance == bestDistance && best != name) {
            tied = true;
        }
    }
    if (tied) return std::nullopt;  // two as close: a guess would mislead
    return best;
}

std::string didYouMean(std::string_view given, const std::vector<std::string>& names) {
    const std::optional<std::string> name = closestName(given, names);
    // Returns an empty string when there is no unique suggestion, so callers can append the result
    // unconditionally.
    return name ? " (did you mean " + *name + "?)" : "";
}

}  // namespace noctiva::host
