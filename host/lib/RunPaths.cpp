/*
 * Plans which output file each input image is written to, and checks before anything is written
 * that no two outputs are the same file, that no output overwrites an input unless that pair is
 * allowed, and that no input carries a temporary-file name in a folder being saved into.
 * planOutputs turns the options into input/output pairs. batchFiles labels each path with the
 * option that named it and, for --in-place, allows each output to overwrite its own input.
 * checkOutputs applies the format-name rule, then checkPathsApart. Paths are compared by FileKey,
 * so different spellings of one file match. makeFolders creates the missing output folders, each
 * once.
 */
#include "noctiva/host/RunPaths.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/Job.h"

namespace fs = std::filesystem;

namespace noctiva::host {

namespace {

// What makes two paths one file: its device and inode where it exists, else its folder (links,
// "." and ".." resolved) and name.
using FileKey = std::tuple<bool, std::uint64_t, std::uint64_t, std::string>;

FileKey keyOf(const fs::path& path) {
    std::error_code ec;
#ifndef _WIN32
    struct stat st {};
    // An existing file is keyed by device and inode, so hard links and every spelling of its path
    // compare equal.
    if (::stat(path.c_str(), &st) == 0) return {true, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), ""};
#else
    // On Windows an existing file is keyed by its canonical path string, with the numeric fields
    // left at zero.
    if (fs::exists(path, ec)) return {true, 0, 0, fs::canonical(path, ec).string()};
#endif
    fs::path absolute = fs::absolute(path, ec);
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    // A file that does not exist yet is keyed with false, which keeps it apart from existing
    // files. weakly_canonical resolves the part of the path that exists, with a lexical
    // normalization if that fails; "out/../a.png" and "a.png" get the same key.
    return {false, 0, 0, (ec ? absolute.lexically_normal() : resolved).string()};
}

// "-" stands for standard input or output and is never compared with files.
bool isStream(const fs::path& path) { return path == "-"; }

std::string conflict(const NamedPath& output, const NamedPath& other, bool otherIsOutput) {
    // Two outputs named by the same option can only come from two inputs mapped to one name.
    if (otherIsOutput && output.option == other.option)
        return output.path.string() + ": two inputs would both be written here (" + other.path.string() + ")";
    if (otherIsOutput) return output.path.string() + ": " + other.option + " and " + output.option + " would both write this file";
    // -o aimed at an input gets a hint toward --in-place.
    if (output.option == "-o" && other.option == "input")
        return output.path.string() + ": this is the input; use --in-place to overwrite it";
    return output.path.string() + ": " + output.option + " would write over " +
           (other.option == "input" ? "the input" : other.option) + " " + other.path.string();
}

}  // namespace

std::vector<BatchFile> planOutputs(const std::vector<std::string>& inputs, const std::string& output,
                                   std::optional<FileFormat> format, bool inPlace) {
    if (inputs.empty()) throw UsageError("no input image given (see --help)");
    if (std::count(inputs.begin(), inputs.end(), "-") > 1)
        throw UsageError("standard input (\"-\") can be read only once");
    const bool fromStream = std::find(inputs.begin(), inputs.end(), "-") != inputs.end();
    std::vector<BatchFile> jobs;
    if (inPlace && fromStream) throw UsageError("--in-place cannot write back to standard input");
    if (inPlace) {
        if (!output.empty()) throw UsageError("--in-place and -o exclude each other");
        // In place, each input is also its own output.
        for (const std::string& input : inputs) jobs.push_back({input, input});
    } else {
        if (output.empty()) throw UsageError("-o OUT is required (or --in-place)");
        std::error_code ec;
        // A folder that is not there yet is made before the first file is written.
        const bool existingFolder = fs::is_directory(output, ec);
        const bool slash = output.ends_with('/');
        // The output counts as a folder when it is one already, ends with '/', or has to hold
        // several inputs.
        const bool folder = existingFolder || slash || inputs.size() > 1;
        // Something other than a folder already under this name cannot hold the outputs.
        if (folder && !existingFolder && fs::exists(fs::symlink_status(output, ec)))
            throw UsageError(output + (inputs.size() > 1 ? ": several inputs need -o to name a folder, and this is none"
                                                              : ": is not a folder"));
        FileFormat named{};
        // A missing name with an image extension and no trailing slash is refused rather than made
        // into a folder.
        if (folder && !slash && !existingFolder && formatFromExtension(output, named))
            throw UsageError(output + ": several inputs need a folder; end -o with / to make one of this name");
        if (fromStream && folder)
            throw UsageError("standard input has no file name: -o must name the output file (or \"-\")");
        for (const std::string& input : inputs)
            jobs.push_back({input, folder ? fs::path(output) / folderOutputName(input, format) : fs::path(output)});
    }
    return jobs;
}

RunFiles batchFiles(const std::vector<BatchFile>& files, bool inPlace) {
    RunFiles run;
    for (std::size_t i = 0; i < files.size(); ++i) {
        run.inputs.push_back({files[i].input, "input"});
        run.outputs.push_back({files[i].output, inPlace ? "--in-place" : "-o"});
        // Only --in-place pairs output i with input i as allowed.
        if (inPlace) run.allowed.emplace_back(i, i);
    }
    return run;
}

void checkOutputs(const std::vector<BatchFile>& files, std::optional<FileFormat> format, const RunFiles& run) {
    // Never one format's data under another's name.
    for (const BatchFile& file : files)
        if (const auto refusal = format && file.output != "-" ? nameMisfitsFormat(file.output, *format) : std::nullopt)
            throw PathConflict(*refusal);
    checkPathsApart(run.outputs, run.inputs, run.allowed);
}

void checkPathsApart(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs,
                     const std::vector<std::pair<std::size_t, std::size_t>>& allowed) {
    std::vector<FileKey> inputKeys(inputs.size());
    std::map<FileKey, std::size_t> inputAt;
    bool temporaryNamed = false;
    for (std::size_t j = 0; j < inputs.size(); ++j) {
        if (isStream(inputs[j].path)) continue;
        inputKeys[j] = keyOf(inputs[j].path);
        // emplace keeps the first index when the same file is an input twice.
        inputAt.emplace(inputKeys[j], j);
        temporaryNamed |= vek::filesystem::isTemporaryName(inputs[j].path.filename().string());
    }
    std::map<FileKey, std::size_t> outputAt;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (isStream(outputs[i].path)) continue;
        const FileKey key = keyOf(outputs[i].path);
        // A second output with a key already seen is a conflict, reported against the first output
        // that had it.
        if (const auto [at, added] = outputAt.emplace(key, i); !added)
            throw PathConflict(conflict(outputs[i], outputs[at->second], true));
        const auto input = inputAt.find(key);
        if (input == inputAt.end()) continue;
        // The same file may be an input more than once: any of them allows what one does.
        bool mayOverwrite = false;
        // Any allowed pair that links this output to an input with the same key permits the
        // overwrite, not only the input stored in inputAt.
        for (const auto& [output, in] : allowed) mayOverwrite |= output == i && inputKeys[in] == key;
        if (!mayOverwrite) throw PathConflict(conflict(outputs[i], inputs[input->second], false));
    }
    // The folder check below runs only when some input has a temporary-file name.
    if (!temporaryNamed) return;
    // A save removes what looks like a stale temporary file of its folder.
    std::set<FileKey> outputFolders;
    for (const NamedPath& output : outputs)
        if (!isStream(output.path)) outputFolders.insert(keyOf(output.path.parent_path().empty() ? "." : output.path.parent_path()));
    for (const NamedPath& input : inputs) {
        if (isStream(input.path) || !vek::filesystem::isTemporaryName(input.path.filename().string())) continue;
        if (outputFolders.count(keyOf(input.path.parent_path().empty() ? "." : input.path.parent_path())))
            throw PathConflict(input.path.string() +
                               ": is named as this command's temporary files, which a save into its folder may "
                               "remove; rename it first");
    }
}

void makeFolders(const std::vector<fs::path>& folders, std::ostream* report) {
    std::set<std::string> seen;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (folder.empty() || fs::is_directory(folder, ec)) continue;
        // Paths that name the same folder after lexical normalization are made only once.
        if (!seen.insert(fs::absolute(folder, ec).lexically_normal().string()).second) continue;
        bool made = false;
        try {
            made = vek::filesystem::makeFolder(folder);
        } catch (const vek::filesystem::FileException& e) {
            throw HostError(e.path(), e.reason());
        }
        // Only folders this call actually made are reported, each shown with a trailing slash.
        if (made && report) {
            std::string shown = folder.string();
            if (!shown.ends_with('/')) shown += '/';
            *report << "noctiva: made folder " << shown << "\n";
        }
    }
}

}  // namespace noctiva::host
