// What the user or a script picked: a preset name or a settings text ('par1'), never both, and
// how much of the result to keep.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace noctiva::gimp {

// The preset name that has the settings chosen from the layer's measured noise (--auto).
inline constexpr const char* kAutomatic = "auto";

struct Choice {
    std::string preset;    // a preset of the `noctiva` command, or kAutomatic; empty = none
    std::string settings;  // a settings text; empty = none
    int amount = 100;      // percent of the result kept (--amount)
    bool operator==(const Choice&) const = default;
};

// What the dialog and Repeat take before a choice was remembered: settings chosen from the noise.
inline const Choice kFirstChoice{kAutomatic, "", 100};

bool isAutomatic(const Choice& choice);

// The text the module gets as 'par1'; none = the module's own defaults (with kAutomatic: the job
// chooses). Throws
// std::invalid_argument for an unknown preset or when both a preset and a text are given.
std::optional<std::string> settingsTextFor(const Choice& choice);

// The bytes kept with gimp_set_data between runs, and back. An older plug-in's record (no amount)
// reads with amount 100; bytes of another layout (a truncated record) read as none, so the
// defaults apply.
std::vector<char> encodeChoice(const Choice& choice);
std::optional<Choice> decodeChoice(std::span<const char> bytes);

}  // namespace noctiva::gimp
