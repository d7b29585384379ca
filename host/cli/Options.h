// What the user asked for on the command line, and the checks that run before any file is touched.
#pragma once

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ComparePicture.h"
#include "settings/SettingsText.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Session.h"

namespace noctiva::cli {

// A mistake in the options: reported as one line before anything is processed.
using host::UsageError;

struct CommandOptions {
    std::vector<std::string> inputs;
    std::string output;
    std::string module;
    std::optional<std::string> selection, par1, par1File, savePar1, preset;
    std::optional<std::string> format;  // output format name; default from the output's extension
    std::vector<std::string> sets;
    int amount = host::kMaxAmount;  // --amount: percent of the result kept
    bool automatic = false;          // --auto
    std::optional<std::int32_t> dRes;
    std::optional<std::string> compare, compareCrop;
    std::string compareLayout = "side";
    bool inPlace = false;
    std::optional<int> quality;  // JPEG; unset: a JPEG input's own, else host::kDefaultJpegQuality
    bool progressive = false;
    std::optional<std::array<int, 2>> jpegSampling;  // --subsampling as luma sampling factors
    bool strip = false;
    std::optional<std::string> keep;  // --keep's list of metadata kinds
    std::string compression = "default";
    std::uint64_t maxPixels = host::kDefaultMaxPixels;
    bool quiet = false;
    bool progress = false, noProgress = false;
    bool listParameters = false, listPresets = false;
    bool version = false;
    std::string infoModule;  // the `info` subcommand's MODULE
    std::vector<std::string> measureFiles;  // the `measure` subcommand's FILEs
    int jobs = 0;              // files at once in a batch; 0: one per core
    bool partOfBatch = false;  // one file of a batch split up elsewhere: checked as in a batch
};

// Declares every option and the `info` and `measure` subcommands on `app`, bound to `options`. Returns the
// `info` subcommand so the caller can tell whether it was given.
CLI::App* defineOptions(CLI::App& app, CommandOptions& options);

using host::parseRectangle;  // --selection and --compare-crop

CompareLayout parseCompareLayout(const std::string& text);

// The metadata to write: --keep's list, --strip's choice, else all. Throws UsageError naming the
// valid words for a word --keep does not know.
host::MetadataChoice metadataChoice(const CommandOptions& options);

// The module to load: `given`, or Noctiva.so beside the running program, else in the installed
// tree's lib/noctiva/.
std::filesystem::path modulePathFrom(const std::string& given);

// Whether the settings are chosen from each image's noise: --auto, or (our module's) no settings asked for at
// all. --dres alone asks the module as an editor does, with its own defaults.
bool settingsChosenByNoise(const CommandOptions& options);

// host::settingsFromOptions of the command's settings options.
std::optional<std::string> settingsFromOptions(const CommandOptions& options,
                                               std::vector<std::string>* warnings = nullptr);

}  // namespace noctiva::cli
