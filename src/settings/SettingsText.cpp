/*
 * Reads and writes the module's settings text and turns --set arguments into checked assignments.
 * Reading follows the module's own scan, so values and warnings match what the module will use.
 * Writing produces all 58 entries. composeSettingsText joins the two: defaults, then the base
 * text, then the assignments, then a full rewrite.
 */
#include "settings/SettingsText.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace noctiva::settings {

namespace {

constexpr std::string_view kSignature = "vek ";
// The reversed form is accepted too; either way the first four bytes are dropped.
constexpr std::string_view kReversedSignature = " kev";

// strtol on a view (which has no terminating zero): leading blanks, an optional sign, digits; no
// digits gives 0. A value beyond the 32-bit range is saturated to its end, as the module does.
std::int32_t parseLikeStrtol(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    // The copy gives strtoll the terminating zero a view lacks. The clamp then brings e.g.
    // "99999999999" to INT32_MAX, while "abc" yields 0.
    const std::string rest(text.substr(i));
    const long long value = std::strtoll(rest.c_str(), nullptr, 10);
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : std::int32_t(value);
}

}  // namespace

ParameterValues defaultParameterValues() {
    ParameterValues values{};
    for (const cParameterInfo& p : shadowParameterTable()) values[std::size_t(p.number)] = p.defaultValue;
    return values;
}

bool readSettingsText(std::string_view text, ParameterValues& values, SettingsTextReading* reading) {
    // The module gets the text as a C string: it ends at the first zero byte.
    text = text.substr(0, text.find('\0'));
    // The check comes before reading is reset, so a false return leaves both values and reading as
    // they were.
    if (!text.starts_with(kSignature) && !text.starts_with(kReversedSignature)) return false;
    text.remove_prefix(kSignature.size());
    if (reading != nullptr) *reading = {};
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t cursor = 0;
    for (std::size_t n = 0; n < values.size(); ++n) {
        const std::string name = "Parameter" + std::to_string(n);
        // The search starts where the previous match ended, so entries out of order are lost. In
        // "Parameter1 3 Parameter0 4", Parameter0 is found at the end, and Parameter1 is then not
        // found after it.
        const std::size_t at = text.find(name, cursor);
        if (at == std::string_view::npos) continue;
        cursor = at + name.size();
        values[n] = parseLikeStrtol(text.substr(cursor));
        if (reading == nullptr) continue;
        ++reading->entries;
        // A digit right after the name means a longer name matched. With Parameter0 to 4 absent,
        // "Parameter50 7" sets Parameter5 to 0, and the later search for Parameter50 starts past
        // its beginning.
        if (cursor < text.size() && isDigit(text[cursor])) {
            std::size_t end = cursor;
            while (end < text.size() && isDigit(text[end])) ++end;
            reading->misread.emplace_back(n, std::string(text.substr(at, end - at)));
        }
    }
    return true;
}

std::string writeSettingsText(const ParameterValues& values) {
    // Each name is followed by a blank, never a digit, so reading the text back finds every entry
    // in order and gives the same values.
    std::string text(kSignature);
    for (std::size_t n = 0; n < values.size(); ++n)
        text += " Parameter" + std::to_string(n) + " " + std::to_string(values[n]) + " ";
    return text;
}

Assignment parseAssignment(std::string_view text) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        throw std::invalid_argument("--set \"" + std::string(text) + "\" is not NAME=VALUE");
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    const cParameterInfo* info = findShadowParameter(name);
    if (info == nullptr)
        throw std::invalid_argument("--set: unknown parameter \"" + std::string(name) +
                                    "\" (see --list-parameters)");
    std::string_view digits = value;
    // from_chars takes no plus sign, so one is stripped. "+-5", "", "+" and "12x" are then refused
    // as not integers.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t wide = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), wide);
    const bool doubleSign = value.starts_with('+') && digits.starts_with('-');
    if (digits.empty() || doubleSign || error == std::errc::invalid_argument ||
        end != digits.data() + digits.size())
        throw std::invalid_argument("--set " + std::string(name) + ": \"" + std::string(value) +
                                    "\" is not an integer");
    // Both a value beyond int64 and one like "3000000000", which fits int64 but not int32, land
    // here.
    if (error == std::errc::result_out_of_range || wide < INT32_MIN || wide > INT32_MAX)
        throw std::invalid_argument("--set " + std::string(name) + ": " + std::string(value) +
                                    " is outside the 32-bit integer range");
    return Assignment{std::size_t(info->number), std::int32_t(wide)};
}

std::optional<std::string> composeSettingsText(const std::optional<std::string>& base,
                                               const std::vector<Assignment>& assignments) {
    if (assignments.empty()) return base;
    ParameterValues values = defaultParameterValues();
    if (base && !readSettingsText(*base, values))
        throw std::invalid_argument("--set needs a settings text starting with \"vek \"; the given text would be "
                                    "ignored by the module");
    // Assignments apply in order, so a later one to the same number wins.
    for (const Assignment& a : assignments) values[a.number] = a.value;
    return writeSettingsText(values);
}

void listParameters(std::ostream& out) {
    out << "| # | name | default | what it does |\n|---|---|---|---|\n";
    for (const cParameterInfo& p : shadowParameterTable())
        out << "| " << p.number << " | `" << p.name << "` | " << p.defaultValue << " | " << p.description << " |\n";
}

}  // namespace noctiva::settings
