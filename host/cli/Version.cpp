/*
 * Prints the version report: the build's version string, each image library's built-with version,
 * CLI11, the compiler, and the module path.
 */
#include "Version.h"

#include <CLI/Version.hpp>

#include "noctiva/host/ImageFile.h"

#ifndef NOCTIVA_VERSION
// Builds that define no version string print "unknown".
#define NOCTIVA_VERSION "unknown"
#endif

namespace noctiva::cli {

void printVersion(std::ostream& out, const std::filesystem::path& module) {
    out << "noctiva " << NOCTIVA_VERSION << "\n";
    out << "built with:";
    const char* separator = " ";
    for (const host::LibraryVersion& v : host::imageLibraryVersions()) {
        out << separator << v.name << " " << v.builtWith;
        // A loaded library that differs from its built-with version is shown beside it.
        if (v.running != v.builtWith) out << " (loaded: " << v.running << ")";
        separator = ", ";
    }
    out << separator << "CLI11 " << CLI11_VERSION;
#if defined(__clang__)
    out << ", clang " << __clang_version__;
#elif defined(__GNUC__)
    out << ", GCC " << __VERSION__;
#endif
    out << "\nmodule: " << module.string() << "\n";
}

}  // namespace noctiva::cli
