// The settings as a command line gives them: a preset or a settings text (given, or in a file) as
// the base, and single parameters set on top. The command and the Dask command line take them
// alike, in the command's words.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace noctiva::host {

struct SettingsOptions {
    std::optional<std::string> preset, par1, par1File;  // --preset, --par1, --par1-file
    std::vector<std::string> sets;                      // each --set NAME=VALUE, in the order given
};

// The settings text for the module: the base (--preset, --par1 or the file of --par1-file) with
// every --set on top, in the order given. Absent when nothing was asked for. Throws UsageError
// (a malformed --set, an unknown preset, a preset together with a text) or HostError (the
// --par1-file cannot be read). `warnings`, when given, receives what the module will run but not
// as the user may expect (settings/SettingsCheck.h); they hold for our module only.
std::optional<std::string> settingsFromOptions(const SettingsOptions& options,
                                               std::vector<std::string>* warnings = nullptr);

}  // namespace noctiva::host
