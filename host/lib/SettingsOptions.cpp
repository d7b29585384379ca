/*
 * Builds one settings text from the settings command-line options. The --set assignments are
 * applied over a base taken from a preset, from --par1 text or from a file, and warnings about the
 * result are collected when asked for. Bad options raise UsageError, and an unreadable file raises
 * HostError.
 */
#include "noctiva/host/SettingsOptions.h"

#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "noctiva/host/Error.h"
#include "settings/Presets.h"
#include "settings/SettingsCheck.h"
#include "settings/SettingsText.h"

namespace noctiva::host {

using namespace noctiva::settings;

namespace {

// A settings text is about 1.5 kB; anything near this is not one.
constexpr std::size_t kMaxSettingsTextBytes = 1 << 20;

// Reads at most kMaxSettingsTextBytes; a file-system failure becomes a HostError naming the path.
std::string readTextFile(const std::string& path) {
    try {
        return vek::filesystem::readWholeFile(path, kMaxSettingsTextBytes);
    } catch (const vek::filesystem::FileException& e) {
        throw HostError(path, "cannot read file: " + e.reason());
    }
}

// Every name --set takes: the readable ones and the text's own.
std::vector<std::string> parameterNames() {
    // Each table entry adds two candidate names for suggestions: its readable name, and Parameter
    // followed by its number.
    std::vector<std::string> names;
    for (const cParameterInfo& p : shadowParameterTable()) {
        names.emplace_back(p.name);
        names.push_back("Parameter" + std::to_string(p.number));
    }
    return names;
}

}  // namespace

std::optional<std::string> settingsFromOptions(const SettingsOptions& o, std::vector<std::string>* warnings) {
    std::vector<Assignment> assignments;
    for (const std::string& s : o.sets) {
        try {
            assignments.push_back(parseAssignment(s));
        } catch (const std::invalid_argument& e) {
            // A spelling suggestion is offered only when the assignment has an equals sign, its
            // name is not a known parameter, and didYouMean finds a close name; otherwise the
            // parser's own message is reported.
            const std::string name = s.substr(0, s.find('='));
            const std::string suggestion = s.find('=') == std::string::npos || findShadowParameter(name)
                                               ? ""
                                               : didYouMean(name, parameterNames());
            if (!suggestion.empty()) throw UsageError("--set: unknown parameter " + quotedValue(name) + suggestion);
            throw UsageError(e.what());
        }
    }
    std::optional<std::string> base;
    std::string givenBy;  // the option that gave a text of the user's own
    if (o.preset) {
        // A preset supplies a whole text, so --par1 and --par1-file are refused alongside it.
        if (o.par1 || o.par1File) throw UsageError("--preset cannot be combined with --par1 or --par1-file");
        const Preset* preset = findPreset(*o.preset);
        if (preset == nullptr) {
            std::vector<std::string> names;
            for (const Preset& p : presets()) names.emplace_back(p.name);
            const std::string suggestion = didYouMean(*o.preset, names);
            throw UsageError("unknown preset " + quotedValue(*o.preset) + (suggestion.empty() ? " (see --list-presets)" : suggestion));
        }
        base = presetSettingsText(*preset);
    } else if (o.par1) {
        base = *o.par1;
        givenBy = "--par1";
    } else if (o.par1File) {
        base = readTextFile(*o.par1File);
        givenBy = "--par1-file " + *o.par1File;
    }
    std::optional<std::string> text;
    try {
        text = composeSettingsText(base, assignments);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    // No warnings are built when the caller passes null. givenBy is set only for --par1 and
    // --par1-file, so preset text never gets given-text warnings. The assignment below replaces
    // the vector's contents before the idle-step warnings are appended.
    if (warnings != nullptr) {
        if (!givenBy.empty()) *warnings = givenTextWarnings(*base, givenBy, !assignments.empty());
        for (std::string& w : idleStepWarnings(text)) warnings->push_back(std::move(w));
    }
    return text;
}

}  // namespace noctiva::host
