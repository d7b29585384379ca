#include "Run.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "noctiva/host/Error.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Module.h"

namespace noctiva::gegl {

namespace host = noctiva::host;

namespace {

std::filesystem::path ownFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&modulePath), &info) != 0 && info.dli_fname != nullptr)
        return std::filesystem::path(info.dli_fname).parent_path();
    return host::runningProgramFolder();
}

std::mutex& runLock() {
    static std::mutex lock;
    return lock;
}

// Under runLock. A module that failed to load is tried again at the next run.
const host::Module& loadedModule() {
    static std::unique_ptr<host::Module> module;
    if (!module) {
        try {
            module = std::make_unique<host::Module>(host::loadFilterModule(modulePath()));
        } catch (const host::HostError& e) {
            throw std::runtime_error(std::string("cannot load the filter module: ") + e.what());
        }
    }
    return *module;
}

}  // namespace

std::filesystem::path modulePath() {
    if (const char* chosen = std::getenv("NOCTIVA_MODULE"); chosen != nullptr && *chosen != '\0') return chosen;
    // Not beside the operation: GEGL opens every file of the folders it loads operations from.
    return (ownFolder() / NOCTIVA_INSTALLED_MODULE_FOLDER / "Noctiva.so").lexically_normal();
}

void runOnCrop(host::Image& crop, const Rect& filter, const std::string& par1,
               const std::function<void(double done)>& progress) {
    host::LoadedImage loaded;
    loaded.image = std::move(crop);
    host::Job job;
    job.input = "the region";
    job.image = &loaded;
    job.selection = host::Selection{filter.x, filter.y, filter.width, filter.height};
    job.par1 = par1;
    job.onProgress = [&progress](std::int32_t done, std::int32_t total) {
        if (total > 0 && progress) progress(double(done) / double(total));
    };
    // The strength options (amount, auto) go on the job here once host::Job has them.
    host::JobReport report;
    {
        const std::lock_guard<std::mutex> hold(runLock());
        report = host::runJob(loadedModule(), job);
    }
    crop = std::move(loaded.image);
    if (!report.ok()) throw std::runtime_error(report.message());
}

}  // namespace noctiva::gegl
