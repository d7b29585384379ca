// Settings that read farther around a pixel than the tile margins cover: the tiled result then
// differs from a run over the whole image near tile edges. The command warns about them.
#pragma once

#include <optional>
#include <string>

#include "settings/SettingsText.h"
#include "noctiva/host/Session.h"

namespace noctiva::cli {

using settings::ParameterValues;

// One line naming the setting, or nothing when the run cannot show seams (settings within reach,
// or an area that is a single tile).
std::optional<std::string> seamWarning(const ParameterValues& values, const host::Selection& area);

// The same for the settings text handed to the module (none: the defaults).
std::optional<std::string> seamWarning(const std::optional<std::string>& par1, const host::Selection& area);

}  // namespace noctiva::cli
