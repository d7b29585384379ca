// What `noctiva --version` prints: the command's version and what it was built with.
#pragma once

#include <filesystem>
#include <ostream>

namespace noctiva::cli {

// "noctiva X.Y.Z", the libraries (built-with version, and the loaded one where it differs), the
// compiler, and the module a run would load.
void printVersion(std::ostream& out, const std::filesystem::path& module);

}  // namespace noctiva::cli
