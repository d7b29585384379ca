#include "noctiva/host/AutoSettings.h"

#include <algorithm>
#include <stdexcept>

#include "noctiva/host/SettingsOptions.h"
#include "settings/Presets.h"

namespace noctiva::host {

namespace {

// Fitted by bench/quality/fit_auto.py on the tuning photos (its log: bench/quality/fit_auto.log):
// below 2.67 no setting of the grid beat leaving the picture alone.
constexpr AutoRow kRows[] = {
    {0.00, "bypass"},
    {2.67, "light"},
    {3.83, "strong"},
};

const settings::Preset& presetOf(const AutoRow& row) {
    const settings::Preset* preset = settings::findPreset(row.preset);
    if (preset == nullptr) throw std::logic_error(std::string("auto row names unknown preset ") + row.preset);
    return *preset;
}

}  // namespace

std::span<const AutoRow> autoRows() { return kRows; }

double noiseLevel(const NoiseMeasurement& m) {
    const double wide = std::max(m.lumaWide, m.chromaWide);
    if (wide >= 0) return wide;
    return std::max({m.luma, m.chroma, 0.0});
}

const AutoRow& autoRowFor(double level) {
    const AutoRow* found = &kRows[0];
    for (const AutoRow& row : kRows)
        if (level >= row.fromLevel) found = &row;
    return *found;
}

std::string setOptionsOf(const AutoRow& row) {
    std::string options;
    for (const settings::PresetChange& c : presetOf(row).changes)
        options += (options.empty() ? "--set " : " --set ") + std::string(c.parameter) + "=" + std::to_string(c.value);
    return options.empty() ? "--preset default" : options;
}

std::optional<std::string> autoSettingsText(const AutoRow& row, const std::vector<std::string>& sets) {
    return settingsFromOptions({row.preset, std::nullopt, std::nullopt, sets});
}

}  // namespace noctiva::host
