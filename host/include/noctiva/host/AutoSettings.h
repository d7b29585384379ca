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
    double fromLevel;    // the row holds from this level up to the next row's
    const char* preset;  // what it runs: a preset of settings/Presets.cpp
};

// The rows, by rising level; the first starts at 0.
std::span<const AutoRow> autoRows();

// The level a measurement is read as: the larger of its wide luma and chroma sigmas (blotches and
// a demosaic's spread count, which the fine reading misses), the fine reading's where no flat block
// gave them, 0 where neither did. A picture whose texture reads as noise gets more than it needs.
double noiseLevel(const NoiseMeasurement& m);

const AutoRow& autoRowFor(double level);

// The row's settings as the command's options, to be given again instead of --auto: its preset's
// changes as "--set step2.mode=9 --set step2.preset9=3".
std::string setOptionsOf(const AutoRow& row);

// The settings text of the row with `sets` (NAME=VALUE, the user's own --set) applied on top, so
// they win. Throws UsageError for a malformed assignment.
std::optional<std::string> autoSettingsText(const AutoRow& row, const std::vector<std::string>& sets);

}  // namespace noctiva::host
