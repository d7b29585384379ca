/*
 * Keeps a fixed list of named presets, each a set of changes by readable parameter name, and turns
 * one into a complete settings text by applying its changes over the defaults. Lookup is an exact,
 * case-sensitive match on the name, and the listing prints the presets in list order.
 */
#include "settings/Presets.h"

#include <stdexcept>

#include "settings/SettingsText.h"

namespace noctiva::settings {

namespace {

const std::vector<Preset>& table() {
    // Built once on first use. The parameter names are resolved only when a preset's text is
    // written, so a misspelt name surfaces then, as a logic_error.
    static const std::vector<Preset> kPresets{
        {"default", "the module's own settings: step 2 blurs colour strongly and keeps 2/3 of the luminance", {}},
        {"chroma-strong",
         "strong colour-noise clean-up: a wide chroma median in step 1, then step 2 blurs and keeps half "
         "the luminance",
         {{"step1.mode", 1}, {"step1.medianRadius1", 6}, {"step2.mode", 100}}},
        {"impulse",
         "luminance impulse removal: step 2 pulls single bright or dark specks towards their neighbours, "
         "colour untouched",
         {{"step2.mode", 1}}},
        {"rank", "luminance rank filter: step 2 replaces outliers by a ranked neighbour (preset row 3)",
         {{"step2.mode", 3}, {"step2.rankPreset3", 3}}},
        {"wavelet", "noise shrunk in a five-level wavelet decomposition instead of blurred (step 2 mode 102)",
         {{"step2.mode", 102}}},
        {"grade-grain",
         "a look: default clean-up, then step 3 saturates and warms, step 4 adds grain with a red toning "
         "and firmer black and white points",
         {{"step3.mode", 2},
          {"step3.saturationPercent", 120},
          {"step3.warmthPercent", 115},
          {"step4.mode", 5},
          {"step4.blackPoint5", 4},
          {"step4.whitePoint5", 96},
          {"step4.toneRed5", 65}}},
        // What --auto runs by measured noise level (bench/quality/fit_auto.py on the tuning photos).
        {"bypass", "steps 1 and 2 off: the picture only goes to Lab and back (--auto on a photo it measures as clean)",
         {{"step2.mode", 0}}},
        // By noise, each the best fixed setting for its kind of noise on the tuning photos.
        {"light", "fine grain, as phones and low ISO give it: step 2's DCT shrinkage of L with a narrow colour "
                  "filter (mode 111); --auto's choice where colour is not blotchy",
         {{"step2.mode", 111}, {"step2.impulseLevel", 70}}},
        {"medium", "moderate noise with colour blotches: step 2's DCT shrinkage of L with a wide colour filter "
                   "(mode 110); --auto's choice where colour is blotchy",
         {{"step2.mode", 110}, {"step2.impulseLevel", 55}}},
        {"strong", "heavy high-ISO noise: mode 110 at a high noise level; --auto's choice where blotchy noise "
                   "measures from level 6",
         {{"step2.mode", 110}, {"step2.impulseLevel", 120}}},
    };
    return kPresets;
}

}  // namespace

std::span<const Preset> presets() { return table(); }

const Preset* findPreset(std::string_view name) {
    for (const Preset& p : table())
        if (name == p.name) return &p;
    return nullptr;
}

std::string presetSettingsText(const Preset& preset) {
    // Starting from the defaults means an empty change list, as in "default", still yields the
    // full text with every value written out, not an absent text.
    ParameterValues values = defaultParameterValues();
    for (const PresetChange& c : preset.changes) {
        const cParameterInfo* info = findShadowParameter(c.parameter);
        if (info == nullptr) throw std::logic_error(std::string("preset names unknown parameter ") + c.parameter);
        // Changes apply in order, so a name given twice keeps its last value.
        values[std::size_t(info->number)] = c.value;
    }
    return writeSettingsText(values);
}

void listPresets(std::ostream& out) {
    for (const Preset& p : table()) {
        // Each preset prints as three lines: the name, then the summary and the changes, each
        // indented four blanks. For "impulse" the last line is "step2.mode=1"; several changes are
        // joined by single blanks.
        out << p.name << "\n    " << p.summary << "\n    ";
        if (p.changes.empty()) out << "(no changes)";
        for (std::size_t i = 0; i < p.changes.size(); ++i)
            out << (i ? " " : "") << p.changes[i].parameter << "=" << p.changes[i].value;
        out << "\n";
    }
}

}  // namespace noctiva::settings
