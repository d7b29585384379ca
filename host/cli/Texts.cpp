/*
 * Builds the command's texts: the option facts its help quotes, whole-number validation for CLI11
 * options, and the message for arguments CLI11 did not recognise. The facts come from the host's
 * format and compression tables, and factsOf joins one option's entries in list order, so the
 * three --compression entries become one line.
 */
#include "Texts.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace noctiva::cli {

namespace {

// As max, this means no upper bound.
constexpr std::uint64_t kNoUpperBound = std::numeric_limits<std::uint64_t>::max();

std::string deflateFact(host::Compression c, const char* mode, const std::string& tiff) {
    return std::string(mode) + ": PNG deflate level " + std::to_string(host::kPngDeflateLevels.of(c)) + ", TIFF " + tiff;
}

std::string rangeText(std::int64_t min, std::uint64_t max) {
    // Example: min 1 with no bound reads "above 0", min 5 "of at least 5", min 1 and max 100 "from
    // 1 to 100".
    if (max == kNoUpperBound) return min == 1 ? "above 0" : "of at least " + std::to_string(min);
    return "from " + std::to_string(min) + " to " + std::to_string(max);
}

bool inRange(const std::string& text, std::int64_t min, std::uint64_t max) {
    // from_chars takes no leading '+', so one is skipped unless it stands alone or precedes '-';
    // "+42" parses as 42, while "+-5" and "+" keep their '+' and fail.
    const char* begin = text.data() + (text.starts_with("+") && text.size() > 1 && text[1] != '-');
    const char* end = text.data() + text.size();
    // Negative text is read signed, and "-0" passes only when min is at most 0; other text is read
    // unsigned, so values up to the largest uint64 fit.
    if (text.starts_with('-')) {
        std::int64_t v = 0;
        const auto [at, error] = std::from_chars(begin, end, v);
        return error == std::errc() && at == end && v >= min && (v >= 0 || min < 0);
    }
    std::uint64_t v = 0;
    const auto [at, error] = std::from_chars(begin, end, v);
    return error == std::errc() && at == end && (min < 0 || v >= std::uint64_t(min)) && v <= max;
}

}  // namespace

// Splits host::formatNames at each ", ": "png, tif" yields "png" then "tif", the last piece ending
// at the string's end; an empty list yields no names.
std::vector<std::string> formatNameList() {
    std::vector<std::string> names;
    const std::string all = host::formatNames();
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t comma = std::min(all.find(", ", at), all.size());
        names.push_back(all.substr(at, comma - at));
        at = comma + 2;
    }
    return names;
}

std::vector<OptionFact> optionFacts() {
    std::string formats;
    // Labels are joined with commas and " or " before the last: three give "A, B or C", one stands
    // alone.
    for (std::size_t i = 0; i < std::size(host::kFileFormats); ++i)
        formats += std::string(i == 0 ? "" : i + 1 == std::size(host::kFileFormats) ? " or " : ", ") +
                   std::string(host::formatLabel(host::kFileFormats[i]));
    using host::Compression;
    const auto tiffLevel = [](Compression c) { return std::to_string(host::kTiffDeflateLevels.of(c)); };
    return {
        {"inputs", formats},
        {"--format", host::formatNames()},
        {"--quality", std::to_string(host::kMinJpegQuality) + " to " + std::to_string(host::kMaxJpegQuality) +
                          ", default: a JPEG input's own (estimated from its tables), else " +
                          std::to_string(host::kDefaultJpegQuality)},
        {"--compression", deflateFact(Compression::Fast, "fast", "deflate level " + tiffLevel(Compression::Fast))},
        {"--compression", deflateFact(Compression::Default, "default",
                                      "as the input (none, LZW, PackBits), else deflate level " +
                                          tiffLevel(Compression::Default))},
        {"--compression", deflateFact(Compression::Small, "small", "deflate level " + tiffLevel(Compression::Small))},
        {"--max-pixels", "default " + std::to_string(host::kDefaultMaxPixels)},
    };
}

std::string factsOf(const std::string& option) {
    std::string joined;
    for (const OptionFact& fact : optionFacts())
        if (fact.option == option) joined += (joined.empty() ? "" : "; ") + fact.text;
    return joined;
}

CLI::Validator wholeNumber(std::int64_t min, std::uint64_t max) {
    return CLI::Validator(
        [min, max](std::string& text) {
            // CLI11 treats an empty string as acceptance and any other text as the refusal
            // message.
            return inRange(text, min, max) ? std::string() : quotedValue(text) + " is not a whole number " + rangeText(min, max);
        },
        "", "wholeNumber");
}

std::string unknownArguments(const std::vector<std::string>& extras, const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& l : option->get_lnames()) names.push_back("--" + l);
        for (const std::string& s : option->get_snames()) names.push_back("-" + s);
    }
    std::string message;
    for (const std::string& extra : extras) {
        message += message.empty() ? "" : "; ";
        if (extra.starts_with('-')) {
            // Only the part before '=' is matched, so "--qualty=90" is compared as "--qualty"
            // against every long and short name collected above.
            const std::string name = extra.substr(0, extra.find('='));
            message += "unknown option " + oneLine(name) + didYouMean(name, names);
        } else {
            message += "unexpected argument " + quotedValue(extra);
        }
    }
    return message;
}

}  // namespace noctiva::cli
