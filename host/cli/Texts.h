// The command's words about itself and about what it was given: the facts its help, manual page
// and README quote, one-line messages, and "did you mean".
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"

namespace noctiva::cli {

// The names --format and an output's extension take: "png", "tif", ...
std::vector<std::string> formatNameList();

// A default or a choice in the words the help line of `option` says it; the manual page's
// paragraph of the option and the README's table say the same (tests/cli/TextsTest.cpp).
struct OptionFact {
    std::string option;  // "--quality"; "inputs" for the file formats read
    std::string text;
};
std::vector<OptionFact> optionFacts();
// The facts of `option`, joined by "; ".
std::string factsOf(const std::string& option);

// One-line messages and "did you mean": the host's, shared with every front end.
using host::closestName;
using host::didYouMean;
using host::oneLine;
using host::quotedValue;


// Accepts a whole number from `min` to `max` (the largest uint64: no bound); the refusal reads "\"abc\" is not a whole number
// from 1 to 100" (CLI11 puts the option's name before it).
CLI::Validator wholeNumber(std::int64_t min, std::uint64_t max);

// The message for options CLI11 did not know (`extras`), naming the closest of `app`'s options.
std::string unknownArguments(const std::vector<std::string>& extras, const CLI::App& app);

}  // namespace noctiva::cli
