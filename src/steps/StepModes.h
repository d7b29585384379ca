// Which `mode` numbers (and which preset numbers of a preset mode) make each step work, read off
// the steps' mode tables. A number outside these hands the image on unchanged; the command warns
// about such a number before a run.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "steps/Step1Parameters.h"
#include "steps/Step2Parameters.h"
#include "steps/Step3Parameters.h"
#include "steps/Step4Parameters.h"

namespace step_modes {

constexpr int kStepCount = 4;

// Step 1 shares numbers 100 and up with step 2's combined settings; at some it only copies.
constexpr bool Step1Copies(int32_t mode) {
    const cStep1Mode* row = findStep1Mode(mode);
    return row != nullptr && row->copies;
}

// Whether `mode` of step `step` (1..4) does any work. 0 is the deliberate bypass.
constexpr bool ModeWorks(int step, int32_t mode) {
    switch (step) {
        case 1: return findStep1Mode(mode) != nullptr && !Step1Copies(mode);
        case 2: return findStep2Mode(mode) != nullptr;
        case 3: return std::ranges::find(kStep3Modes, mode) != std::end(kStep3Modes);
        case 4: return std::ranges::find(kStep4Modes, mode) != std::end(kStep4Modes);
        default: return false;
    }
}

// A mode that picks one of a list of presets, and the presets it has (others copy the image).
struct PresetMode {
    int step;
    int32_t mode;
    std::string presetParameter;  // readable name in the parameter table
    int32_t first, last;
};

// "stepN.field": the parameter table's name of the field `member` of step `step`'s rows.
template <class Fields, size_t N>
std::string readableName(int step, const std::array<cParameterRow<Fields>, N>& rows, int32_t Fields::*member) {
    for (const auto& row : rows)
        if (row.member == member) return "step" + std::to_string(step) + "." + row.name;
    return {};
}

namespace detail {
inline std::vector<PresetMode> presetModes() {
    std::vector<PresetMode> modes;
    for (const cStep1Mode& row : kStep1Modes)
        if (row.preset != nullptr)
            modes.push_back({1, row.first, readableName(1, kStep1Rows, row.preset), 0,
                             int32_t(row.presets.size()) - 1});
    for (const cStep2Mode& row : kStep2Modes)
        if (row.preset != nullptr)
            modes.push_back({2, row.number, readableName(2, kStep2Rows, row.preset), 0,
                             int32_t(row.presetReach.size()) - 1});
    return modes;
}
}  // namespace detail

inline const std::vector<PresetMode> kPresetModes = detail::presetModes();

}  // namespace step_modes
