// Settings that read farther around a pixel than the tile margins cover: the tiled result then
// differs from a run over the whole image near tile edges. A job with our module warns about them.
#pragma once

#include <optional>
#include <string>

#include "settings/SettingsText.h"

namespace noctiva::settings {

// The rectangle the module filters, on the image's stored grid: its tiles start at the corner.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// One line naming the setting, or nothing when the run cannot show seams (settings within reach,
// or an area that is a single tile).
std::optional<std::string> seamWarning(const ParameterValues& values, const Area& area);

// The same for the settings text handed to the module (none: the defaults).
std::optional<std::string> seamWarning(const std::optional<std::string>& par1, const Area& area);

}  // namespace noctiva::settings
