/*
 * Turns a settings text into warning lines by reading it the way the module does.
 * givenTextWarnings looks at the given text alone: no signature, no entries, or entries read from
 * inside a longer name. idleStepWarnings applies the text over the defaults and checks each step's
 * mode against the step-mode tables and, for modes that pick a preset, whether the preset lies in
 * that mode's range.
 */
#include "settings/SettingsCheck.h"

#include "settings/SettingsText.h"
#include "steps/StepModes.h"

namespace noctiva::settings {

namespace {

// An unknown name reads as 0 instead of failing.
std::int32_t valueOf(const ParameterValues& values, const std::string& name) {
    const cParameterInfo* info = findShadowParameter(name);
    return info == nullptr ? 0 : values[std::size_t(info->number)];
}

}  // namespace

std::vector<std::string> givenTextWarnings(std::string_view text, const std::string& source, bool withSets) {
    ParameterValues values = defaultParameterValues();
    SettingsTextReading reading;
    // Without the signature and with --set the command refuses the text before this is asked.
    if (!readSettingsText(text, values, &reading))
        return {source + ": the text does not start with \"vek \", so the module ignores it and keeps its defaults"};
    // Both early returns give a single line, since there is nothing further to check.
    if (reading.entries == 0)
        return {source + ": no \"ParameterN\" entry found in the text, so the module keeps its defaults" +
                (withSets ? " (only the --set values change anything)" : "")};
    std::vector<std::string> warnings;
    for (const auto& [number, written] : reading.misread) {
        // A misread number comes from the reader's loop over the values, so it is below the table
        // size. values already holds what the module takes: "Parameter50 7" with Parameter0 to 4
        // absent reports Parameter5 = 0.
        const cParameterInfo& p = shadowParameterTable()[number];
        warnings.push_back(source + ": the module reads \"" + written + "\" as Parameter" + std::to_string(number) +
                           " (" + p.name + ") = " + std::to_string(values[number]) +
                           ", as it finds each entry as plain text after the one before; give the complete "
                           "text (--save-par1 writes one) or use --set");
    }
    return warnings;
}

std::vector<std::string> idleStepWarnings(const std::optional<std::string>& moduleText) {
    std::vector<std::string> warnings;
    ParameterValues values = defaultParameterValues();
    if (moduleText && !readSettingsText(*moduleText, values)) return warnings;  // ignored: the defaults run
    for (int step = 1; step <= step_modes::kStepCount; ++step) {
        const std::string name = "step" + std::to_string(step) + ".mode";
        const std::int32_t mode = valueOf(values, name);
        // An unknown mode skips the preset check for that step, so the step gives one line, not
        // two.
        if (mode != 0 && !step_modes::ModeWorks(step, mode)) {
            warnings.push_back(name + "=" + std::to_string(mode) + ": step " + std::to_string(step) +
                               " has no such mode, so it passes the image on unchanged (see --list-parameters)");
            continue;
        }
        for (const step_modes::PresetMode& p : step_modes::kPresetModes) {
            if (p.step != step || p.mode != mode) continue;
            const std::int32_t preset = valueOf(values, p.presetParameter);
            // Both ends are allowed: for a mode with presets 1 to 3, only 0, 4 or other values
            // outside that range warn.
            if (preset < p.first || preset > p.last)
                warnings.push_back(std::string(p.presetParameter) + "=" + std::to_string(preset) + ": mode " +
                                   std::to_string(mode) + " of step " + std::to_string(step) + " has presets " +
                                   std::to_string(p.first) + " to " + std::to_string(p.last) +
                                   ", so the step passes the image on unchanged");
        }
    }
    return warnings;
}

}  // namespace noctiva::settings
