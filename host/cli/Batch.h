// Running the module over one file or a batch of files, with everything the command writes.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

#include "Options.h"
#include "noctiva/host/Image.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Orientation.h"
#include "noctiva/host/Module.h"

namespace noctiva::cli {

struct Job {
    std::filesystem::path input, output;
};

// Which file goes where. One input: -o names the file (or an existing folder); several inputs:
// -o names an existing folder and each output keeps its input's file name; --in-place writes
// each input over itself. Throws UsageError when an output would overwrite an input without
// --in-place, when two inputs would share one output, or when the options do not fit together.
std::vector<Job> planJobs(const CommandOptions& options);

// Processes every job in turn and reports each on `out` (results) and `err` (one line per
// failure); a failed file does not stop the others. Returns 0 when every file succeeded, else 1.
int runJobs(const CommandOptions& options, std::ostream& out, std::ostream& err);

// Throws HostError(input, "<what> X,Y,W,H lies outside the W x H image") unless `s` has an area
// and lies inside `image`.
void checkInside(const host::Selection& s, const host::Image& image, const std::filesystem::path& input,
                 const std::string& what);
void checkInside(const host::Selection& s, host::Point size, const std::filesystem::path& input,
                 const std::string& what);

// `shown`, a rectangle as the file's picture is shown (its EXIF orientation applied), on the grid
// the file stores. Throws as checkInside when it does not lie inside the shown picture.
host::Selection storedRectangle(const host::Selection& shown, const host::LoadedImage& file,
                                const std::filesystem::path& input, const std::string& what);

// The module as an image editor loads it (resources first); a library without a PIPL is still
// run through its ENTRYPOINT. Throws HostError(path, reason).
host::Module loadModule(const std::filesystem::path& path);

}  // namespace noctiva::cli
