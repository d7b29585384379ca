// The operation's properties as the module's settings: a preset, and every parameter of the
// settings table as a property of its own, named as `--set` names it with the dot a dash
// ("step2.mode" is "step2-mode").
#pragma once

#include <cstddef>
#include <string>

#include "noctiva/host/NoiseMeasure.h"
#include "settings/SettingsText.h"

namespace noctiva::gegl {

// "step2.mode" -> "step2-mode".
std::string propertyName(const char* parameterName);

// The settings text for preset number `preset` (of settings::presets()) with `values`: each value
// that differs from its parameter's default replaces the preset's, so a parameter left at its
// default keeps what the preset sets. Order does not matter, which a host that sets every property
// of the operation at once (GIMP) needs. Throws std::out_of_range for an unknown preset.
std::string settingsText(std::size_t preset, const noctiva::settings::ParameterValues& values);

// The settings text --auto gives a picture measured as `m`, with each value of `values` that differs
// from its parameter's default on top (as the command's --set goes on top of auto's choice).
std::string autoSettingsText(const noctiva::host::NoiseMeasurement& m, const noctiva::settings::ParameterValues& values);

}  // namespace noctiva::gegl
