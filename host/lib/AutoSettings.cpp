#include "noctiva/host/AutoSettings.h"

#include <algorithm>
#include <stdexcept>

#include "noctiva/host/SettingsOptions.h"
#include "settings/Presets.h"

namespace noctiva::host {

namespace {

// Fitted by bench/quality/fit_auto.py on the tuning photos (its log: bench/quality/fit_auto.log):
// below level 2.67 nothing beat leaving the picture alone; above it the DCT modes at fixed levels,
// mode 110's wide chroma filter where the colour noise is blotchy and a higher level from 6. Levels
// scaled from the measured luma did no better there and fail where texture reads as noise.
constexpr AutoRow kRows[] = {
    {0.00, 0.0, "bypass"},
    {2.67, 0.0, "light"},
    {2.67, 1.0, "medium"},
    {6.00, 1.0, "strong"},
};

const settings::Preset& presetOf(const AutoRow& row) {
    const settings::Preset* preset = settings::findPreset(row.preset);
    if (preset == nullptr) throw std::logic_error(std::string("auto row names unknown preset ") + row.preset);
    return *preset;
}

}  // namespace

std::span<const AutoRow> autoRows() { return kRows; }

double noiseLevel(const NoiseMeasurement& m) {
    // A wide luma reading of texture says nothing of the noise: the fine one stands in for it.
    // (The spread is luma's; colour noise in blotches spreads nearly as much, so chroma keeps its
    // wide reading.)
    const double lumaWide = wideReadsTexture(m) ? m.luma : m.lumaWide;
    const double wide = std::max(lumaWide, m.chromaWide);
    if (wide <= 0) return std::max({m.luma, m.chroma, 0.0});
    const double colour = std::max(m.chroma, m.chromaWide);
    if (lumaWide <= 0 || m.luma < kFineGrain * lumaWide || colour < kGrey) return wide;
    return std::min(wide, kChromaCredit * colour);
}

double blotchiness(const NoiseMeasurement& m) {
    return m.chroma >= 0 && m.chromaWide >= 0 ? std::max(m.chromaWide - m.chroma, 0.0) : 0.0;
}

const AutoRow& autoRowFor(double level, double blotches) {
    const AutoRow* found = &kRows[0];
    for (const AutoRow& row : kRows)
        if (level >= row.fromLevel && blotches >= row.fromBlotches) found = &row;
    return *found;
}

AutoChoice chooseAuto(const NoiseMeasurement& m) {
    AutoChoice choice;
    // Too few flat blocks for any reading (a picture of a few blocks): no evidence of a clean
    // picture either, so the module's own settings run.
    if (m.luma < 0 && m.chroma < 0 && m.lumaWide < 0 && m.chromaWide < 0) return choice;
    choice.level = noiseLevel(m);
    choice.row = &autoRowFor(choice.level, blotchiness(m));
    for (const settings::PresetChange& c : presetOf(*choice.row).changes)
        choice.sets.push_back(std::string(c.parameter) + "=" + std::to_string(c.value));
    return choice;
}

std::string setOptionsOf(const AutoChoice& choice) {
    std::string options;
    for (const std::string& s : choice.sets) options += (options.empty() ? "--set " : " --set ") + s;
    return options.empty() ? "--preset default" : options;
}

std::optional<std::string> autoSettingsText(const AutoChoice& choice, const std::vector<std::string>& sets) {
    std::vector<std::string> all = choice.sets;
    all.insert(all.end(), sets.begin(), sets.end());
    return settingsFromOptions({std::nullopt, std::nullopt, std::nullopt, all});
}

}  // namespace noctiva::host
