// Settings the module accepts but that do not do what they seem to: a settings text in which it
// finds nothing, a step mode that no variant has, a preset number its mode lacks. The run still
// goes ahead exactly as the module defines it; each finding becomes one warning line, so a run
// that changed nothing does not pass for one that denoised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noctiva::settings {

// The text given with --par1 or --par1-file (`source` names it for the message): why the module
// will take nothing from it (no signature, or not one "ParameterN" entry), or which entry it reads
// from inside a longer name ("Parameter5" from "Parameter50" when the entries before are missing).
// `withSets`: --set values are applied on top.
std::vector<std::string> givenTextWarnings(std::string_view text, const std::string& source, bool withSets);

// The text the module gets (absent: its defaults): one line per step whose mode, or the preset
// its mode picks, does no work, so the step passes the image on unchanged.
std::vector<std::string> idleStepWarnings(const std::optional<std::string>& moduleText);

}  // namespace noctiva::settings
