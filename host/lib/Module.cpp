/*
 * Loads a plug-in shared library and resolves its entry point. Local dlopen/dlsym/dlclose wrappers
 * give Windows and POSIX the same calls. A Module owns its library handle: moves hand it over and
 * null the source, and the destructor closes it. load reads the module's info first to learn the
 * entry name. The free functions find the running program's folder and choose where a module file
 * is looked for.
 */
#include "noctiva/host/Module.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <utility>

#include "noctiva/host/Error.h"

namespace noctiva::host {

namespace {
#ifdef _WIN32
// The fallback text is unused here, since GetLastError always yields a code.
std::string lastDlError(const char*) { return "error " + std::to_string(GetLastError()); }
void* dlopen(const std::filesystem::path& path) { return LoadLibraryW(path.c_str()); }
void* dlsym(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void dlclose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
#else
std::string lastDlError(const char* fallback) {
    // dlerror returns the pending message and clears it. Null means none is pending.
    const char* e = dlerror();
    return e ? e : fallback;
}
// RTLD_NOW resolves all symbols now, so unresolved ones fail the load here rather than at a later
// call.
void* dlopen(const std::filesystem::path& path) { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
#endif
}  // namespace

Module::Module(const std::filesystem::path& path, const std::string& entryName) : path_(path) {
#ifndef _WIN32
    // Clears any stale message so lastDlError describes only this load.
    dlerror();
#endif
    // A FIFO or a device would be waited on or read without end by the loader.
    std::error_code ec;
    // A path that does not exist passes this check and is left for the loader to report.
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
        throw HostError(path.string(), "cannot load module: not a regular file");
    library_ = dlopen(path);
    if (!library_) throw HostError(path.string(), "cannot load module: " + lastDlError("unknown error"));
    void* symbol = dlsym(library_, entryName.c_str());
    if (!symbol) {
        const std::string reason = "module has no entry point " + entryName + ": " + lastDlError("symbol missing");
        // The library is closed here because a throwing constructor gets no destructor call.
        dlclose(library_);
        library_ = nullptr;
        throw HostError(path.string(), reason);
    }
    entry_ = reinterpret_cast<PluginEntryProc>(symbol);
}

Module Module::load(const std::filesystem::path& path) {
    ModuleInfo info = readModuleInfo(path);
    Module module(path, info.entryPoint);
    module.info_ = std::move(info);
    return module;
}

Module::~Module() {
    if (library_) dlclose(library_);
}

// The source keeps a null library_, so its destructor closes nothing.
Module::Module(Module&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)),
      path_(std::move(other.path_)),
      info_(std::exchange(other.info_, std::nullopt)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        // The library already held is closed before the other's is taken.
        if (library_) dlclose(library_);
        library_ = std::exchange(other.library_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        path_ = std::move(other.path_);
        info_ = std::exchange(other.info_, std::nullopt);
    }
    return *this;
}

std::filesystem::path runningProgramFolder() {
    std::error_code ec;
#ifdef _WIN32
    wchar_t self[32768];
    const DWORD length = GetModuleFileNameW(nullptr, self, DWORD(std::size(self)));
    // A length equal to the buffer size means the path was truncated, so it falls back to the
    // current directory.
    if (length > 0 && length < std::size(self)) return std::filesystem::path(self).parent_path();
#else
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return self.parent_path();
#endif
    // If that also fails, ec is set and an empty path comes back.
    return std::filesystem::current_path(ec);
}

// The file beside the program wins when it exists or when no installed folder is given. Otherwise
// the normalized programFolder/installedFolder/file is used if it exists, else the path beside the
// program.
std::filesystem::path defaultModulePath(const std::filesystem::path& programFolder,
                                        const std::filesystem::path& installedFolder, const std::string& file) {
    std::error_code ec;
    const std::filesystem::path beside = programFolder / file;
    if (std::filesystem::exists(beside, ec) || installedFolder.empty()) return beside;
    const std::filesystem::path installed = (programFolder / installedFolder / file).lexically_normal();
    return std::filesystem::exists(installed, ec) ? installed : beside;
}

}  // namespace noctiva::host
