// The files one run reads and writes, kept apart before anything is read or written, and the
// output folders it makes.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Options.h"

namespace noctiva::cli {

// Paths of a run that cannot all be served: an output on an input or on another output, a name
// that says another format than --format. Reported as one line; the command exits with status 2.
class PathConflict : public UsageError {
public:
    using UsageError::UsageError;
};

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

// Makes every missing folder on the way to each of `folders`, as mkdir -p does (the mode from the
// umask), without following a link it did not find there before; one line on `report` for each
// folder it had to make. Throws host::HostError(folder, reason).
void makeFolders(const std::vector<std::filesystem::path>& folders, std::ostream* report);

}  // namespace noctiva::cli
