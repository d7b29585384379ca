// Settings chosen from a photo's own noise: its measured level picks a row of one table, fitted on
// the quality bench's tuning photos (bench/quality/fit_auto.py finds the rows; its log beside it).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "noctiva/host/NoiseMeasure.h"

namespace noctiva::host {

struct AutoRow {
    double fromLevel;     // the row holds from this level
    double fromBlotches;  // and from this blotchiness, unless a later row holds too
    const char* preset;   // what it runs: a preset of settings/Presets.cpp
};

// What auto runs on one picture.
struct AutoChoice {
    double level = 0;              // the measured level the row was chosen by (noiseLevel)
    const AutoRow* row = nullptr;  // none: nothing could be measured, the module's own settings run
    std::vector<std::string> sets;  // the row's settings as NAME=VALUE, as --set gives them
};

// The rows, by rising level, then blotchiness; the first starts at 0, 0.
std::span<const AutoRow> autoRows();

// The level a measurement is read as: the larger of its wide luma and chroma sigmas (blotches and
// a demosaic's spread count, which the fine reading misses), the fine reading's where no flat block
// gave them, 0 where neither did; where the wide luma reading is texture's (wideReadsTexture) the
// fine one stands in for it. Where the luma's fine reading is a good part of its wide one
// (grain of single pixels, as a texture also reads) the level is credited up to kChromaCredit
// times the larger chroma reading only: a colour photo's sensor noise shows in its colour too, a
// texture of gravel or bark often does not. Grain spread over several pixels (a phone's demosaic
// and JPEG) is believed as it is, and so is any grain of a picture without colour (both chroma
// readings below kGrey or missing: a black-and-white photo kept as RGB).
inline constexpr double kFineGrain = 0.25, kChromaCredit = 2.0, kGrey = 0.1;
double noiseLevel(const NoiseMeasurement& m);

// How much of the colour noise comes in blotches: the wide chroma reading less the fine one; 0
// where either is missing.
double blotchiness(const NoiseMeasurement& m);

const AutoRow& autoRowFor(double level, double blotches);

// The row for the measurement and its settings: the preset's changes. A measurement without any
// reading gives no row and no settings.
AutoChoice chooseAuto(const NoiseMeasurement& m);

// The choice as the command's options, to be given again instead of --auto:
// "--set step2.mode=110 --set step2.impulseLevel=55".
std::string setOptionsOf(const AutoChoice& choice);

// The settings text of the choice with `sets` (NAME=VALUE, the user's own --set) applied on top, so
// they win. Throws UsageError for a malformed assignment.
std::optional<std::string> autoSettingsText(const AutoChoice& choice, const std::vector<std::string>& sets);

}  // namespace noctiva::host
