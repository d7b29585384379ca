/*
 * Turns the operation's property values into the module's settings text, laid over either a
 * numbered preset or the automatic choice for a measured picture; in both, only values that differ
 * from their parameter's default are applied.
 */
#include "Settings.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "noctiva/host/AutoSettings.h"
#include "settings/Presets.h"

namespace noctiva::gegl {

std::string propertyName(const char* parameterName) {
    std::string name = parameterName;
    // Every dot becomes a dash, not just the first: "a.b.c" gives "a-b-c".
    std::replace(name.begin(), name.end(), '.', '-');
    return name;
}

std::string settingsText(std::size_t preset, const noctiva::settings::ParameterValues& values) {
    const auto all = noctiva::settings::presets();
    if (preset >= all.size()) throw std::out_of_range("no preset number " + std::to_string(preset));
    // Starts from the defaults, so a parameter the preset text leaves out still has a value once
    // that text is read over it.
    noctiva::settings::ParameterValues text = noctiva::settings::defaultParameterValues();
    noctiva::settings::readSettingsText(noctiva::settings::presetSettingsText(all[preset]), text);
    for (const cParameterInfo& p : shadowParameterTable()) {
        const auto i = std::size_t(p.number);
        // A value equal to its default can never override the preset, even when it was set on
        // purpose.
        if (values[i] != p.defaultValue) text[i] = values[i];
    }
    return noctiva::settings::writeSettingsText(text);
}

std::string autoSettingsText(const noctiva::host::NoiseMeasurement& m, const noctiva::settings::ParameterValues& values) {
    std::vector<std::string> sets;
    for (const cParameterInfo& p : shadowParameterTable())
        if (values[std::size_t(p.number)] != p.defaultValue)
            sets.push_back(std::string(p.name) + "=" + std::to_string(values[std::size_t(p.number)]));
    const auto text = noctiva::host::autoSettingsText(noctiva::host::chooseAuto(m), sets);
    // When no automatic text comes back, the module's default settings are written instead.
    return text ? *text : noctiva::settings::writeSettingsText(noctiva::settings::defaultParameterValues());
}

}  // namespace noctiva::gegl
