#include "Batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "Progress.h"
#include "lib/filesystem/AtomicFile.h"
#include "Texts.h"
#include "Workers.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/ModuleInfo.h"
#include "noctiva/host/RunPaths.h"
#include "noctiva/host/Stream.h"

namespace fs = std::filesystem;

namespace noctiva::cli {

using host::HostError;
using host::Image;
using host::Selection;

namespace {

using host::displayName;

// What every file of the run shares, worked out once before the first file.
struct Plan {
    host::Job job;  // every field a file's job shares: settings, output options, side files
    std::optional<Selection> compareCrop;
    CompareLayout compareLayout = CompareLayout::SideBySide;
    std::optional<fs::path> compare, savePar1;
    std::optional<host::FileFormat> format;
    bool progress = false;
    bool quiet = false;
};

// The line that reports a finished file.
void reportDone(const Job& job, const Plan& plan, const host::JobReport& report, std::ostream& out,
                std::ostream& err) {
    if (plan.quiet) return;
    // Standard output may carry a file: the report then goes with the errors.
    const bool outputsToStream = job.output == "-" || plan.compare == fs::path("-") || plan.savePar1 == fs::path("-");
    (outputsToStream ? err : out) << host::describeDone(report) << "\n";
}

// The whole-image path is forced by NOCTIVA_WHOLE_IMAGE=1 (a fallback, and the reference the
// streamed output is checked against).
bool wholeImageForced() {
    const char* v = std::getenv("NOCTIVA_WHOLE_IMAGE");
    return v && *v && std::string_view(v) != "0";
}

// The job of one file: the plan's with this file's paths.
host::Job fileJob(const Job& job, const Plan& plan) {
    host::Job j = plan.job;
    j.input = job.input;
    j.output = job.output;
    j.moduleThreads = moduleThreadsHere();  // set once this process is a batch's worker
    return j;
}

// Runs one file and prints its lines: warnings and the error on `err`, the result on `out`.
bool processJob(const Job& job, const host::Module& module, const Plan& plan, const std::string& label,
                std::ostream& out, std::ostream& err, std::unique_ptr<host::StreamedFile> early) {
    ProgressBar bar(stderr, label, plan.progress);
    host::Job j = fileJob(job, plan);
    j.onWarning = [&](const std::string& w) {
        if (!plan.quiet) err << "noctiva: " << oneLine(w) << "\n";
    };
    j.onPhase = [&bar](const char* phase) { bar.phase(phase); };
    j.onProgress = [&bar](std::int32_t done, std::int32_t total) { bar.update(done, total); };
    const host::JobReport report = host::runJob(module, j, std::move(early));
    if (!report.ok()) {
        bar.finish(false, 0);  // the bar goes, the error line follows
        err << "noctiva: " << oneLine(report.message()) << "\n";
        return false;
    }
    bar.finish(true, report.megapixels, {report.times.reading, report.times.filtering, report.times.writing});
    reportDone(job, plan, report, out, err);
    return true;
}

bool isPngName(const fs::path& path) {
    host::FileFormat format{};
    return host::formatFromExtension(path, format) && format == host::FileFormat::Png;
}

// The warning when --quality reaches no JPEG output: every output's format is known from its
// name or --format, and none is JPEG. (An output without extension takes its input's format,
// known only once read: no warning then.)
std::optional<std::string> qualityUnused(const std::vector<Job>& jobs, const Plan& plan) {
    std::optional<host::FileFormat> first;
    for (const Job& job : jobs) {
        host::FileFormat format{};
        if (plan.format) format = *plan.format;
        else if (!host::formatFromExtension(job.output, format)) return std::nullopt;
        if (format == host::FileFormat::Jpeg) return std::nullopt;
        if (!first) first = format;
    }
    if (!first) return std::nullopt;
    const std::string what = jobs.size() == 1 ? displayName(jobs[0].output) + " is " + std::string(host::formatLabel(*first))
                                              : "no output is JPEG";
    return "--quality is ignored: it sets JPEG output, and " + what;
}

// Every path the run writes and every path it reads, each kept apart from the others.
host::RunFiles runFiles(const CommandOptions& o, const std::vector<Job>& jobs) {
    host::RunFiles run = host::batchFiles(jobs, o.inPlace);
    if (o.compare) run.outputs.push_back({*o.compare, "--compare"});
    if (o.par1File) run.inputs.push_back({*o.par1File, "--par1-file"});
    if (o.savePar1) {
        run.outputs.push_back({*o.savePar1, "--save-par1"});
        if (o.par1File) run.allowed.emplace_back(run.outputs.size() - 1, run.inputs.size() - 1);  // saved back where it came from
    }
    if (!o.module.empty()) run.inputs.push_back({o.module, "--module"});
    return run;
}

// The compare picture and the saved settings, and the checks that are the command's.
void describeSideFiles(Plan& plan) {
    host::Job& job = plan.job;
    job.savePar1 = plan.savePar1;
    if (plan.compare) {
        job.sidePicture = host::Job::SidePicture{
            *plan.compare,
            [&plan](const host::LoadedImage& original, const Image& result) {
                return comparePicture(original.image, result, plan.compareCrop, plan.compareLayout,
                                      host::shownOrientation(original.metadata));
            },
            "the compare picture",
            [&plan](const Image& result) {
                const Selection shown = plan.compareCrop.value_or(Selection{0, 0, result.width, result.height});
                return std::uint64_t(shown.width) * std::uint64_t(shown.height) * 3 * 2;
            }};
    }
    if (plan.compareCrop)
        job.checkInput = [&plan](const host::LoadedImage& input, const std::string& subject) {
            host::storedRectangle(*plan.compareCrop, input, subject, "compare crop");
        };
}

}  // namespace

std::vector<Job> planJobs(const CommandOptions& o) {
    std::optional<host::FileFormat> format;
    if (host::FileFormat f{}; o.format && host::formatFromName(*o.format, f)) format = f;
    std::vector<Job> jobs = host::planOutputs(o.inputs, o.output, format, o.inPlace);
    if (jobs.size() > 1 && (o.compare || o.savePar1))
        throw UsageError("--compare and --save-par1 take a single input");
    host::checkOutputs(jobs, format, runFiles(o, jobs));
    return jobs;
}

int runJobs(const CommandOptions& o, std::ostream& out, std::ostream& err) {
    Plan plan;
    host::Job& job = plan.job;
    job.dRes = o.dRes;
    job.wholeImage = wholeImageForced();
    if (o.selection) job.selection = parseRectangle(*o.selection, "selection");
    job.amount = o.amount;
    if (o.compareCrop) plan.compareCrop = parseRectangle(*o.compareCrop, "compare crop");
    plan.compareLayout = parseCompareLayout(o.compareLayout);
    if (o.compareCrop && !o.compare) throw UsageError("--compare-crop needs --compare FILE");
    if (o.compare) {
        if (fs::path(*o.compare).has_extension() && !isPngName(*o.compare))
            throw UsageError(*o.compare + ": the compare picture is a PNG file (use .png)");
        plan.compare = *o.compare;
    }
    if (o.savePar1) plan.savePar1 = *o.savePar1;
    if (o.format) {
        host::FileFormat format{};
        if (!host::formatFromName(*o.format, format))
            throw UsageError("--format " + quotedValue(*o.format) + " is not one of " + host::formatNames() +
                             didYouMean(*o.format, formatNameList()));
        plan.format = job.format = format;
    }
    const int toStream = (o.output == "-") + (o.compare == "-") + (o.savePar1 == "-");
    if (toStream > 1) throw UsageError("only one output can go to standard output (\"-\")");
    if ((o.output == "-" || o.compare == "-") && ::isatty(STDOUT_FILENO))
        throw UsageError("standard output is a terminal: send the image to a file or a pipe");
    plan.quiet = o.quiet;
    plan.progress = o.progress || (!o.noProgress && !o.quiet && ::isatty(STDERR_FILENO));

    job.save.quality = o.quality;
    job.save.progressive = o.progressive;
    job.save.jpegSampling = o.jpegSampling;
    job.save.keep = metadataChoice(o);
    host::compressionFromName(o.compression, job.save.compression);  // checked by its option
    job.load.maxPixels = o.maxPixels;

    const std::vector<Job> jobs = planJobs(o);
    // Read only once no output can land on it.
    std::vector<std::string> warnings;
    job.par1 = settingsFromOptions(o, &warnings);
    describeSideFiles(plan);
    if (jobs.size() == 1 && !plan.format && !o.partOfBatch) {
        host::FileFormat format{};
        if (!host::formatFromExtension(jobs[0].output, format) && jobs[0].output.has_extension())
            throw HostError(jobs[0].output.string(),
                            "unsupported output format (use an extension or --format of " + host::formatNames() + ")");
    }
    std::unique_ptr<host::StreamedFile> early = jobs.size() == 1 ? host::openEarly(fileJob(jobs[0], plan)) : nullptr;
    const host::Module module = host::loadFilterModule(modulePathFrom(o.module));
    // Without settings asked for, only our own module's are chosen by the noise: another reads its own.
    if (o.automatic || (settingsChosenByNoise(o) && host::isNoctivaModule(module)))
        job.automatic = host::Job::Automatic{o.sets};
    // Once per run, after every check that would refuse it.
    if (!o.quiet && host::isNoctivaModule(module))
        for (const std::string& w : warnings) err << "noctiva: warning: " << oneLine(w) << "\n";
    if (!o.quiet && o.quality)
        if (const auto w = qualityUnused(jobs, plan)) err << "noctiva: warning: " << oneLine(*w) << "\n";
    std::vector<fs::path> folders;
    for (const Job& job : jobs) folders.push_back(job.output.parent_path());
    for (const auto& side : {plan.compare, plan.savePar1})
        if (side) folders.push_back(side->parent_path());
    host::makeFolders(folders, o.quiet ? nullptr : &err);

    const BatchJob runOne = [&](std::size_t i, std::ostream& fileOut, std::ostream& fileErr) {
        const std::string name = jobs[i].input.filename().string();
        const std::string label =
            jobs.size() > 1 ? "[" + std::to_string(i + 1) + "/" + std::to_string(jobs.size()) + "] " + name : name;
        return processJob(jobs[i], module, plan, label, fileOut, fileErr, i == 0 ? std::move(early) : nullptr);
    };
    std::size_t failed = 0;
    const int workers = std::min<int>(o.jobs > 0 ? o.jobs : availableCores(), int(jobs.size()));
    if (workers > 1) {
        // The workers' own bars would overwrite one another: the parent draws one for the batch.
        std::vector<std::string> names, shown;
        for (const Job& job : jobs) {
            names.push_back(job.input.string());
            shown.push_back(job.input.filename().string());
        }
        BatchBar bar(stderr, plan.progress, std::move(shown));
        plan.progress = false;
        // A worker that crashed left its half-written temporaries: a streamed run writes while
        // it filters.
        const LostJob cleanUp = [&](std::size_t i, int pid) {
            vek::filesystem::removeTemporariesOf(jobs[i].output.parent_path(), pid);
            if (plan.savePar1) vek::filesystem::removeTemporariesOf(plan.savePar1->parent_path(), pid);
        };
        failed = runInWorkers(names, workers, runOne, out, err, cleanUp, &bar);
    } else {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (!runOne(i, out, err)) ++failed;
            out.flush();
            err.flush();
        }
    }
    if (jobs.size() > 1 && !o.quiet)
        out << jobs.size() - failed << " of " << jobs.size() << " files processed" << (failed ? ", " : "")
            << (failed ? std::to_string(failed) + " failed" : "") << "\n";
    return failed == 0 ? 0 : 1;
}

}  // namespace noctiva::cli
