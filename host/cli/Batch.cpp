#include "Batch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>

#include "Progress.h"
#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "SeamCheck.h"
#include "Workers.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/ModuleInfo.h"
#include "noctiva/host/Stream.h"
#include "noctiva/host/WindowedRun.h"

namespace fs = std::filesystem;

namespace noctiva::cli {

using host::HostError;
using host::Image;
using host::Selection;

namespace {

bool sameFile(const fs::path& a, const fs::path& b) {
    if (a == "-" || b == "-") return false;  // the standard streams
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    const fs::path ca = fs::weakly_canonical(a, ec);
    if (ec) return false;
    const fs::path cb = fs::weakly_canonical(b, ec);
    return !ec && ca == cb;
}

std::string rectangleText(const Selection& s) {
    return std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.width) + "," +
           std::to_string(s.height);
}

}  // namespace

void checkInside(const Selection& s, const Image& image, const fs::path& input, const std::string& what) {
    const auto fits = [](long start, long size, long extent) { return start >= 0 && size > 0 && start + size <= extent; };
    if (!fits(s.x, s.width, image.width) || !fits(s.y, s.height, image.height))
        throw HostError(input.string(), what + " " + rectangleText(s) + " lies outside the " +
                                            std::to_string(image.width) + " x " + std::to_string(image.height) +
                                            " image");
}

namespace {

// How the command names a target in its messages.
std::string displayName(const fs::path& target) { return target == "-" ? "standard output" : target.string(); }

// A file staged through the safe output writer and put in place only on commit: a failed run
// leaves neither the file nor a partial one, and never harms the target (which may be the input
// itself). The writer's failures become the command's "<file>: <reason>".
class StagedFile {
public:
    explicit StagedFile(fs::path target) : target_(std::move(target)) {
        guarded([&] { file_ = std::make_unique<vek::filesystem::OutputFile>(target_); });
    }

    void writeImage(const Image& image, host::FileFormat format, const host::LoadedImage* source,
                    const host::SaveOptions& options = {}, const std::vector<Image>& morePages = {}) {
        host::encodeImage(::dup(file_->fd()), displayName(target_), image, format, source, options, morePages);
    }
    void writeText(const std::string& text) {
        guarded([&] { file_->write(text); });
    }
    void commit() {
        guarded([&] { file_->commit(); });
    }
    const fs::path& target() const { return target_; }
    int fd() const { return file_->fd(); }

private:
    template <class Action>
    void guarded(Action&& action) {
        try {
            action();
        } catch (const vek::filesystem::FileException& e) {
            throw HostError(displayName(target_), e.reason());
        }
    }

    fs::path target_;
    std::unique_ptr<vek::filesystem::OutputFile> file_;
};

// What every file of the run shares, worked out once before the first file.
struct Plan {
    std::optional<std::string> par1;
    std::optional<std::int32_t> dRes;
    std::optional<Selection> selection;
    std::optional<Selection> compareCrop;
    CompareLayout compareLayout = CompareLayout::SideBySide;
    std::optional<fs::path> compare, savePar1;
    std::optional<host::FileFormat> format;
    host::SaveOptions save;
    host::LoadOptions load;
    bool progress = false;
    bool quiet = false;
};

std::string describeImage(const Image& image) {
    return std::to_string(image.width) + " x " + std::to_string(image.height) + ", " + std::to_string(image.depth) +
           "-bit " + (image.hasAlpha() ? "RGBA" : "RGB");
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The line that reports a finished file.
void reportDone(const Job& job, const Plan& plan, const std::string& what, long tiles, double seconds,
                const StagedFile* comparePicture, std::ostream& out, std::ostream& err) {
    if (plan.quiet) return;
    // Standard output may carry a file: the report then goes with the errors.
    const bool outputsToStream = job.output == "-" || plan.compare == fs::path("-") || plan.savePar1 == fs::path("-");
    std::ostream& report = outputsToStream ? err : out;
    std::ostringstream line;
    line << displayName(job.output) << ": " << what << ", " << tiles << " tile(s), " << std::fixed
         << std::setprecision(2) << seconds << " s";
    if (comparePicture) line << ", compare picture " << displayName(comparePicture->target());
    report << line.str() << "\n";
}

// The module run over `page`, with the checks every page needs.
void checkPage(const Job& job, const host::Module& module, const Plan& plan, const Image& page) {
    if (plan.selection) checkInside(*plan.selection, page, job.input, "selection");
    if (const host::ModuleInfo* info = module.info())
        if (auto refusal = host::checkImageSupported(*info, host::hostImageMode(page), page.depth))
            throw HostError(job.input.string(), refusal->what());
}

host::RunOptions runOptions(const Plan& plan) {
    host::RunOptions options;
    options.par1 = plan.par1;
    options.dRes = plan.dRes;
    options.selection = plan.selection;
    return options;
}

void warnAboutSeams(const Job& job, const Plan& plan, const Image& image, std::ostream& err) {
    const Selection area = plan.selection.value_or(Selection{0, 0, image.width, image.height});
    if (const auto warning = plan.quiet ? std::nullopt : seamWarning(plan.par1, area))
        err << "noctiva: " << job.input.string() << ": " << *warning << "\n";
}

double megapixelsOf(const Plan& plan, const Image& image) {
    const Selection area = plan.selection.value_or(Selection{0, 0, image.width, image.height});
    return double(area.width) * double(area.height) / 1e6;
}

// The whole-image path is forced by NOCTIVA_WHOLE_IMAGE=1 (a fallback, and the reference the
// streamed output is checked against).
bool wholeImageForced() {
    const char* v = std::getenv("NOCTIVA_WHOLE_IMAGE");
    return v && *v && std::string_view(v) != "0";
}

// Whether the options let the file stream through the module a band of rows at a time: nothing
// needs the whole picture (a compare picture does, a dialog must not be shown twice, standard
// streams cannot be read again). The file itself may still need the whole-image path.
bool streamable(const Job& job, const Plan& plan) {
    return !(wholeImageForced() || plan.compare || plan.dRes || job.input == "-" || job.output == "-");
}

// The file opened, and decoding on a thread of its own, before the module is loaded: loading it
// is tens of milliseconds of relocations on one core with the other idle. Null when the file is
// not streamed or cannot be opened: the run then opens it again in its turn, so what it reports
// comes after the module's own errors, as it always has.
std::unique_ptr<host::StreamedFile> openEarly(const Job& job, const Plan& plan) {
    std::error_code ec;
    if (!streamable(job, plan) || !fs::is_regular_file(job.input, ec)) return nullptr;  // a FIFO is read once
    try {
        return host::StreamedFile::open(job.input, plan.load);
    } catch (...) {
        return nullptr;
    }
}

// Streams the file through the module (see streamable), from `early` when that holds it open.
// False when the whole-image path must run, also after a request the stream could not serve.
bool processStreamed(const Job& job, const host::Module& module, const Plan& plan, const std::string& label,
                     std::optional<host::FileFormat> namedFormat, std::ostream& out, std::ostream& err,
                     std::unique_ptr<host::StreamedFile> early) {
    if (!streamable(job, plan)) return false;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<host::StreamedFile> stream = early ? std::move(early) : host::StreamedFile::open(job.input, plan.load);
    if (!stream) return false;
    const host::LoadedImage& source = stream->source();
    const host::FileFormat outputFormat = namedFormat.value_or(source.format);
    if (outputFormat == host::FileFormat::Pam) return false;
    checkPage(job, module, plan, source.image);
    warnAboutSeams(job, plan, source.image, err);

    ProgressBar bar(stderr, label, plan.progress);
    // The rows written cover reading, filtering and writing alike.
    stream->onRowsWritten = [&bar](int rows, int height) { bar.update(rows, height); };
    std::optional<StagedFile> par1Text;
    if (plan.savePar1) par1Text.emplace(*plan.savePar1);
    StagedFile output(job.output);
    stream->startOutput(::dup(output.fd()), displayName(job.output), outputFormat, plan.save);
    host::RunResult result;
    try {
        result = host::runFilter(module, *stream, runOptions(plan));
    } catch (...) {
        bar.finish(false, 0);  // a file error: the bar goes, the error line follows
        throw;
    }
    if (result.streamMissed) {
        bar.finish(false, 0);
        return false;  // the staged output goes with `output`
    }
    if (!result.ok()) {
        bar.finish(false, 0);
        throw HostError(job.input.string(), result.message());
    }
    if (result.leaks.any())
        err << "noctiva: " << job.input.string() << ": warning: the module left " << result.leaks.describe() << "\n";
    stream->finishOutput();
    if (par1Text) par1Text->writeText(result.par1Out);
    if (par1Text) par1Text->commit();
    output.commit();
    const double seconds = secondsSince(start);
    const host::FileWorkTimes file = stream->times();
    // The filter's thread did the filtering whenever it was not waiting for the file threads.
    bar.finish(true, megapixelsOf(plan, source.image), {file.reading, seconds - file.waiting, file.writing});
    reportDone(job, plan, describeImage(source.image), result.tilesServed, seconds, nullptr, out, err);
    return true;
}

void processJob(const Job& job, const host::Module& module, const Plan& plan, const std::string& label,
                std::ostream& out, std::ostream& err, std::unique_ptr<host::StreamedFile> early) {
    host::FileFormat outputFormat{};
    const bool namedFormat = plan.format ? (outputFormat = *plan.format, true)
                                         : host::formatFromExtension(job.output, outputFormat);
    std::error_code ec;
    const fs::path folder = job.output.parent_path().empty() ? fs::path(".") : job.output.parent_path();
    if (!fs::is_directory(folder, ec)) throw HostError(job.output.string(), "cannot create file: no such folder");
    if (processStreamed(job, module, plan, label, namedFormat ? std::optional(outputFormat) : std::nullopt, out, err,
                        std::move(early)))
        return;

    const auto start = std::chrono::steady_clock::now();
    PhaseTimes phases;
    ProgressBar bar(stderr, label, plan.progress);
    bar.phase("reading");
    const host::LoadedImage loaded = host::loadImage(job.input, plan.load);
    phases.reading = secondsSince(start);
    if (!namedFormat) outputFormat = loaded.format;
    if (!loaded.pages.empty() && outputFormat != host::FileFormat::Tiff)
        throw HostError(displayName(job.output), "only TIFF holds the input's " + std::to_string(loaded.pages.size() + 1) +
                                                 " pages (write .tif)");
    if (plan.compareCrop) checkInside(*plan.compareCrop, loaded.image, job.input, "compare crop");
    // Every page is filtered alike: each must take the selection and suit the module.
    checkPage(job, module, plan, loaded.image);
    for (const host::LoadedImage& page : loaded.pages) checkPage(job, module, plan, page.image);

    host::RunOptions options = runOptions(plan);
    bar.phase("filtering");
    options.onProgress = [&bar](std::int32_t done, std::int32_t total) { bar.update(done, total); };

    Image image = loaded.image;
    warnAboutSeams(job, plan, image, err);
    const host::RunResult result = host::runWindowed(module, image, options);
    if (!result.ok()) {
        bar.finish(false, 0);
        throw HostError(job.input.string(), result.message());
    }
    if (result.leaks.any())
        err << "noctiva: " << job.input.string() << ": warning: the module left " << result.leaks.describe() << "\n";
    std::vector<Image> morePages;
    host::RunOptions pageOptions = options;
    pageOptions.onProgress = nullptr;
    for (std::size_t i = 0; i < loaded.pages.size(); ++i) {
        morePages.push_back(loaded.pages[i].image);
        const host::RunResult pageResult = host::runWindowed(module, morePages.back(), pageOptions);
        if (!pageResult.ok())
            throw HostError(job.input.string(), "page " + std::to_string(i + 2) + ": " + pageResult.message());
    }
    phases.filtering = secondsSince(start) - phases.reading;

    // Everything is staged first and renamed into place last, so a failure leaves no output.
    bar.phase("writing");
    std::optional<StagedFile> comparePicture, par1Text;
    if (plan.compare) {
        comparePicture.emplace(*plan.compare);
        comparePicture->writeImage(cli::comparePicture(loaded.image, image, plan.compareCrop, plan.compareLayout),
                                   host::FileFormat::Png, nullptr);
    }
    if (plan.savePar1) {
        par1Text.emplace(*plan.savePar1);
        par1Text->writeText(result.par1Out);
    }
    StagedFile output(job.output);
    output.writeImage(image, outputFormat, &loaded, plan.save, morePages);
    if (comparePicture) comparePicture->commit();
    if (par1Text) par1Text->commit();
    output.commit();
    const double seconds = secondsSince(start);
    phases.writing = seconds - phases.reading - phases.filtering;
    bar.finish(true, megapixelsOf(plan, image), phases);

    std::string what = describeImage(image);
    if (!morePages.empty()) what += " (and " + std::to_string(morePages.size()) + " more page(s))";
    reportDone(job, plan, what, result.tilesServed, seconds, comparePicture ? &*comparePicture : nullptr, out, err);
}

}  // namespace

// Read as an image editor reads it: resources first, then the entry the PIPL names. A library
// with no PIPL at all (a bare test module) is still run through its ENTRYPOINT.
host::Module loadModule(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw HostError(path.string(), "cannot load module: no such file");
    try {
        return host::Module::load(path);
    } catch (const HostError& e) {
        if (!e.reason().starts_with("no PIPL resource")) throw;
    }
    return host::Module(path);
}

namespace {

bool isPngName(const fs::path& path) {
    host::FileFormat format{};
    return host::formatFromExtension(path, format) && format == host::FileFormat::Png;
}

}  // namespace

std::vector<Job> planJobs(const CommandOptions& o) {
    if (o.inputs.empty()) throw UsageError("no input image given (see --help)");
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
        throw UsageError("standard input (\"-\") can be read only once");
    const bool fromStream = std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end();
    std::vector<Job> jobs;
    if (o.inPlace && fromStream) throw UsageError("--in-place cannot write back to standard input");
    if (o.inPlace) {
        if (!o.output.empty()) throw UsageError("--in-place and -o exclude each other");
        for (const std::string& input : o.inputs) jobs.push_back({input, input});
    } else {
        if (o.output.empty()) throw UsageError("-o OUT is required (or --in-place)");
        std::error_code ec;
        const bool folder = fs::is_directory(o.output, ec) || o.output.ends_with('/');
        if (folder && !fs::is_directory(o.output, ec)) throw UsageError(o.output + ": no such folder");
        if (o.inputs.size() > 1 && !folder)
            throw UsageError(o.output + ": several inputs need -o to name an existing folder");
        if (fromStream && folder)
            throw UsageError("standard input has no file name: -o must name the output file (or \"-\")");
        for (const std::string& input : o.inputs)
            jobs.push_back({input, folder ? fs::path(o.output) / fs::path(input).filename() : fs::path(o.output)});
        for (const Job& job : jobs)
            if (sameFile(job.input, job.output))
                throw UsageError(job.output.string() + ": this is the input; use --in-place to overwrite it");
    }
    for (std::size_t i = 0; i < jobs.size(); ++i)
        for (std::size_t j = i + 1; j < jobs.size(); ++j)
            if (sameFile(jobs[i].output, jobs[j].output))
                throw UsageError(jobs[j].output.string() + ": two inputs would both be written here");
    if (jobs.size() > 1 && (o.compare || o.savePar1))
        throw UsageError("--compare and --save-par1 take a single input");
    return jobs;
}

int runJobs(const CommandOptions& o, std::ostream& out, std::ostream& err) {
    Plan plan;
    std::vector<std::string> warnings;
    plan.par1 = settingsFromOptions(o, &warnings);
    plan.dRes = o.dRes;
    if (o.selection) plan.selection = parseRectangle(*o.selection, "selection");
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
            throw UsageError("--format \"" + *o.format + "\" is not one of " + host::formatNames());
        plan.format = format;
    }
    const int toStream = (o.output == "-") + (o.compare == "-") + (o.savePar1 == "-");
    if (toStream > 1) throw UsageError("only one output can go to standard output (\"-\")");
    if ((o.output == "-" || o.compare == "-") && ::isatty(STDOUT_FILENO))
        throw UsageError("standard output is a terminal: send the image to a file or a pipe");
    plan.quiet = o.quiet;
    plan.progress = o.progress || (!o.noProgress && !o.quiet && ::isatty(STDERR_FILENO));

    plan.save.quality = o.quality;
    plan.save.progressive = o.progressive;
    plan.save.jpegSampling = o.jpegSampling;
    plan.save.strip = o.strip;
    plan.save.compression = o.compression == "fast"    ? host::Compression::Fast
                            : o.compression == "small" ? host::Compression::Small
                                                       : host::Compression::Default;
    plan.load.maxPixels = o.maxPixels;

    const std::vector<Job> jobs = planJobs(o);
    if (jobs.size() == 1 && !plan.format && !o.partOfBatch) {
        host::FileFormat format{};
        if (!host::formatFromExtension(jobs[0].output, format) && jobs[0].output.has_extension())
            throw HostError(jobs[0].output.string(),
                            "unsupported output format (use an extension or --format of " + host::formatNames() + ")");
    }
    std::unique_ptr<host::StreamedFile> early = jobs.size() == 1 ? openEarly(jobs[0], plan) : nullptr;
    const host::Module module = loadModule(modulePathFrom(o.module));
    // Once per run, after every check that would refuse it. The checks know this module's steps;
    // another module (no PIPL, another name) reads its settings its own way.
    const bool noctivaModule = module.info() != nullptr && module.info()->name == "Noctiva...";
    if (!o.quiet && noctivaModule)
        for (const std::string& w : warnings) err << "noctiva: warning: " << w << "\n";

    const BatchJob runOne = [&](std::size_t i, std::ostream& fileOut, std::ostream& fileErr) {
        const std::string name = jobs[i].input.filename().string();
        const std::string label =
            jobs.size() > 1 ? "[" + std::to_string(i + 1) + "/" + std::to_string(jobs.size()) + "] " + name : name;
        try {
            processJob(jobs[i], module, plan, label, fileOut, fileErr, i == 0 ? std::move(early) : nullptr);
            return true;
        } catch (const HostError& e) {
            fileErr << "noctiva: " << e.what() << "\n";
        } catch (const std::exception& e) {
            fileErr << "noctiva: " << jobs[i].input.string() << ": " << e.what() << "\n";
        }
        return false;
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
