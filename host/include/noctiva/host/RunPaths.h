// The files one run reads and writes: which output each input goes to, kept apart before anything
// is read or written, and the output folders it makes.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"

namespace noctiva::host {

// Paths of a run that cannot all be served: an output on an input or on another output, a name
// that says another format than --format. Reported as one line; the command exits with status 2.
class PathConflict : public UsageError {
public:
    using UsageError::UsageError;
};

// One input of a batch and the output it is written to.
struct BatchFile {
    std::filesystem::path input, output;
};

// Which file goes where. One input: `output` names the file (or an existing folder); several
// inputs: `output` names a folder and each output keeps its input's file name (with the extension
// of `format`, when given); `inPlace` writes each input over itself. Throws UsageError when the
// names do not fit together.
std::vector<BatchFile> planOutputs(const std::vector<std::string>& inputs, const std::string& output,
                                   std::optional<FileFormat> format, bool inPlace);

// One file the run touches and the option that named it ("-o", "--compare", "input", ...).
struct NamedPath {
    std::filesystem::path path;
    std::string option;
};

// Throws PathConflict when an output is an input or another output: the same file through a
// symbolic or hard link (device and inode where it exists), else the same folder and name once
// "..", "." and links in the folders are resolved. Also when an input bears the name of the
// command's temporary files in a folder an output goes to (the clean-up there may remove it).
// `allowed` lists the (output, input) index pairs that may meet (a file written over itself by
// --in-place, settings saved back to the file they came from).
// Standard streams ("-") clash with nothing.
void checkPathsApart(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs,
                     const std::vector<std::pair<std::size_t, std::size_t>>& allowed);

// The batch's own files, named "input" and "-o" (or "--in-place", allowed over its input), for
// checkPathsApart; a front end adds its side files after them.
struct RunFiles {
    std::vector<NamedPath> outputs, inputs;
    std::vector<std::pair<std::size_t, std::size_t>> allowed;
};
RunFiles batchFiles(const std::vector<BatchFile>& files, bool inPlace);

// Throws PathConflict for an output whose name says another format than `format`, then as
// checkPathsApart does for `run` (batchFiles of `files` and the front end's side files).
void checkOutputs(const std::vector<BatchFile>& files, std::optional<FileFormat> format, const RunFiles& run);

// Makes every missing folder on the way to each of `folders`, as mkdir -p does (the mode from the
// umask), without following a link it did not find there before; one line on `report` for each
// folder it had to make. Throws HostError(folder, reason).
void makeFolders(const std::vector<std::filesystem::path>& folders, std::ostream* report);

}  // namespace noctiva::host
