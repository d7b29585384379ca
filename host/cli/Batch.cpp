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
#include "RunPaths.h"
#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "SeamCheck.h"
#include "Texts.h"
#include "Workers.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/ModuleInfo.h"
#include "noctiva/host/Orientation.h"
#include "noctiva/host/Stream.h"
#include "noctiva/host/WindowedRun.h"

namespace fs = std::filesystem;

namespace noctiva::cli {

using host::HostError;
using host::Image;
using host::Selection;

namespace {

std::string rectangleText(const Selection& s) {
    return std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.width) + "," +
           std::to_string(s.height);
}

}  // namespace

void checkInside(const Selection& s, const Image& image, const fs::path& input, const std::string& what) {
    checkInside(s, host::Point{image.width, image.height}, input, what);
}

void checkInside(const Selection& s, host::Point size, const fs::path& input, const std::string& what) {
    const auto fits = [](long start, long extent, long limit) { return start >= 0 && extent > 0 && start + extent <= limit; };
    if (!fits(s.x, s.width, size.x) || !fits(s.y, s.height, size.y))
        throw HostError(input.string(), what + " " + rectangleText(s) + " lies outside the " + std::to_string(size.x) +
                                            " x " + std::to_string(size.y) + " image");
}

Selection storedRectangle(const Selection& shown, const host::LoadedImage& file, const fs::path& input,
                          const std::string& what) {
    const int orientation = host::shownOrientation(file.metadata);
    checkInside(shown, host::shownSize(orientation, file.image.width, file.image.height), input, what);
    return host::mapRectangle(shown, host::Grid::Shown, orientation, file.image.width, file.image.height);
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

// What a file's run is at, for the one sentence that tells memory ran out there.
struct MemoryStep {
    std::string what;
    std::uint64_t bytes = 0;
};

std::uint64_t bytesOf(const Image& image) {
    return std::uint64_t(image.width) * std::uint64_t(image.height) * std::uint64_t(image.channels) *
           std::uint64_t(image.depth / 8);
}

std::string sizeOf(const Image& image) { return std::to_string(image.width) + " x " + std::to_string(image.height); }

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

// The checks every page needs before the module runs over it. Returns the selection on the
// page's stored grid.
std::optional<Selection> checkPage(const Job& job, const host::Module& module, const Plan& plan,
                                   const host::LoadedImage& page) {
    std::optional<Selection> selection;
    if (plan.selection) selection = storedRectangle(*plan.selection, page, job.input, "selection");
    if (const host::ModuleInfo* info = module.info())
        if (auto refusal = host::checkImageSupported(*info, host::hostImageMode(page.image), page.image.depth))
            throw HostError(job.input.string(), refusal->what());
    return selection;
}

host::RunOptions runOptions(const Plan& plan, const std::optional<Selection>& selection) {
    host::RunOptions options;
    options.par1 = plan.par1;
    options.dRes = plan.dRes;
    options.selection = selection;
    options.moduleThreads = moduleThreadsHere();
    return options;
}

void warnAboutSeams(const Job& job, const Plan& plan, const std::optional<Selection>& selection, const Image& image,
                    std::ostream& err) {
    const Selection area = selection.value_or(Selection{0, 0, image.width, image.height});
    if (const auto warning = plan.quiet ? std::nullopt : seamWarning(plan.par1, area))
        err << "noctiva: " << oneLine(job.input.string()) << ": " << *warning << "\n";
}

// What the reader left out of the file.
void warnAboutReading(const Job& job, const Plan& plan, const host::LoadedImage& source, std::ostream& err) {
    if (!plan.quiet)
        for (const std::string& w : source.warnings) err << "noctiva: " << oneLine(job.input.string() + ": warning: " + w) << "\n";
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
                     std::unique_ptr<host::StreamedFile> early, MemoryStep& step) {
    if (!streamable(job, plan)) return false;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<host::StreamedFile> stream = early ? std::move(early) : host::StreamedFile::open(job.input, plan.load);
    if (!stream) return false;
    const host::LoadedImage& source = stream->source();
    // The rows held depend on the tiles the module asks for: the store that failed tells.
    step = {"filtering the " + sizeOf(source.image) + " image", 0};
    const host::FileFormat outputFormat = namedFormat.value_or(source.format);
    if (outputFormat == host::FileFormat::Pam) return false;
    const std::optional<Selection> selection = checkPage(job, module, plan, source);
    warnAboutReading(job, plan, source, err);
    warnAboutSeams(job, plan, selection, source.image, err);

    ProgressBar bar(stderr, label, plan.progress);
    // The rows written cover reading, filtering and writing alike.
    stream->onRowsWritten = [&bar](int rows, int height) { bar.update(rows, height); };
    std::optional<StagedFile> par1Text;
    if (plan.savePar1) par1Text.emplace(*plan.savePar1);
    StagedFile output(job.output);
    stream->startOutput(::dup(output.fd()), displayName(job.output), outputFormat, plan.save);
    host::RunResult result;
    try {
        result = host::runFilter(module, *stream, runOptions(plan, selection));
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
        err << "noctiva: " << oneLine(job.input.string()) << ": warning: the module left " << result.leaks.describe() << "\n";
    stream->finishOutput();
    if (par1Text) par1Text->writeText(result.par1Out);
    if (par1Text) par1Text->commit();
    output.commit();
    const double seconds = secondsSince(start);
    const host::FileWorkTimes file = stream->times();
    // The filter's thread did the filtering whenever it was not waiting for the file threads.
    bar.finish(true, megapixelsOf(plan, source.image), {file.reading, seconds - file.waiting, file.writing});
    reportDone(job, plan, describeWritten(source.image, outputFormat, &source), result.tilesServed, seconds, nullptr, out, err);
    return true;
}

void processJob(const Job& job, const host::Module& module, const Plan& plan, const std::string& label,
                std::ostream& out, std::ostream& err, std::unique_ptr<host::StreamedFile> early, MemoryStep& step) {
    host::FileFormat outputFormat{};
    const bool namedFormat = plan.format ? (outputFormat = *plan.format, true)
                                         : host::formatFromExtension(job.output, outputFormat);
    if (processStreamed(job, module, plan, label, namedFormat ? std::optional(outputFormat) : std::nullopt, out, err,
                        std::move(early), step))
        return;

    const auto start = std::chrono::steady_clock::now();
    PhaseTimes phases;
    ProgressBar bar(stderr, label, plan.progress);
    bar.phase("reading");
    step = {"reading the file", 0};  // the reader tells the picture's size itself
    const host::LoadedImage loaded = host::loadImage(job.input, plan.load);
    phases.reading = secondsSince(start);
    if (!namedFormat) outputFormat = loaded.format;
    if (!loaded.pages.empty() && outputFormat != host::FileFormat::Tiff)
        throw HostError(displayName(job.output), "only TIFF holds the input's " + std::to_string(loaded.pages.size() + 1) +
                                                 " pages (write .tif)");
    if (plan.compareCrop) storedRectangle(*plan.compareCrop, loaded, job.input, "compare crop");
    // Every page is filtered alike: each must take the selection and suit the module.
    const std::optional<Selection> selection = checkPage(job, module, plan, loaded);
    std::vector<std::optional<Selection>> pageSelections;
    for (const host::LoadedImage& page : loaded.pages) pageSelections.push_back(checkPage(job, module, plan, page));

    host::RunOptions options = runOptions(plan, selection);
    bar.phase("filtering");
    options.onProgress = [&bar](std::int32_t done, std::int32_t total) { bar.update(done, total); };

    // The filtered copy, and the session's copy of the original for a failed run.
    step = {"filtering the " + sizeOf(loaded.image) + " image", 2 * bytesOf(loaded.image)};
    Image image = loaded.image;
    warnAboutReading(job, plan, loaded, err);
    warnAboutSeams(job, plan, selection, image, err);
    const host::RunResult result = host::runWindowed(module, image, options);
    if (!result.ok()) {
        bar.finish(false, 0);
        throw HostError(job.input.string(), result.message());
    }
    if (result.leaks.any())
        err << "noctiva: " << oneLine(job.input.string()) << ": warning: the module left " << result.leaks.describe() << "\n";
    std::vector<Image> morePages;
    host::RunOptions pageOptions = options;
    pageOptions.onProgress = nullptr;
    for (std::size_t i = 0; i < loaded.pages.size(); ++i) {
        morePages.push_back(loaded.pages[i].image);
        pageOptions.selection = pageSelections[i];
        const host::RunResult pageResult = host::runWindowed(module, morePages.back(), pageOptions);
        if (!pageResult.ok())
            throw HostError(job.input.string(), "page " + std::to_string(i + 2) + ": " + pageResult.message());
    }
    phases.filtering = secondsSince(start) - phases.reading;

    // Everything is staged first and renamed into place last, so a failure leaves no output.
    bar.phase("writing");
    std::optional<StagedFile> comparePicture, par1Text;
    if (plan.compare) {
        const Selection shown = plan.compareCrop.value_or(Selection{0, 0, image.width, image.height});
        step = {"the compare picture", std::uint64_t(shown.width) * std::uint64_t(shown.height) * 3 * 2};
        comparePicture.emplace(*plan.compare);
        comparePicture->writeImage(cli::comparePicture(loaded.image, image, plan.compareCrop, plan.compareLayout,
                                                       host::shownOrientation(loaded.metadata)),
                                   host::FileFormat::Png, nullptr);
    }
    if (plan.savePar1) {
        par1Text.emplace(*plan.savePar1);
        par1Text->writeText(result.par1Out);
    }
    // The samples as the file holds them, and the encoder's copy.
    step = {"writing " + displayName(job.output), 2 * bytesOf(image)};
    StagedFile output(job.output);
    output.writeImage(image, outputFormat, &loaded, plan.save, morePages);
    if (comparePicture) comparePicture->commit();
    if (par1Text) par1Text->commit();
    output.commit();
    const double seconds = secondsSince(start);
    phases.writing = seconds - phases.reading - phases.filtering;
    bar.finish(true, megapixelsOf(plan, image), phases);

    std::string what = describeWritten(image, outputFormat, &loaded);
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

// A folder output's name: the input's, with the extension of --format when it names another format.
fs::path outputName(const fs::path& input, std::optional<host::FileFormat> format) {
    fs::path name = input.filename();
    host::FileFormat named{};
    if (format && !(host::formatFromExtension(name, named) && named == *format))
        name.replace_extension(host::extensionFor(*format));
    return name;
}

// Never one format's data under another's name.
void checkNameFitsFormat(const fs::path& output, std::optional<host::FileFormat> format) {
    host::FileFormat named{};
    if (!format || !host::formatFromExtension(output, named) || named == *format) return;
    fs::path fitting = output;
    fitting.replace_extension(host::extensionFor(*format));
    throw PathConflict(output.string() + ": a " + output.extension().string() + " name for --format " +
                       host::extensionFor(*format) + " data; name it " + fitting.filename().string() +
                       " or leave --format out");
}

// Every path the run writes against every path it reads and against each other.
void checkJobPaths(const CommandOptions& o, const std::vector<Job>& jobs) {
    std::vector<NamedPath> outputs, inputs;
    std::vector<std::pair<std::size_t, std::size_t>> allowed;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        inputs.push_back({jobs[i].input, "input"});
        outputs.push_back({jobs[i].output, o.inPlace ? "--in-place" : "-o"});
        if (o.inPlace) allowed.emplace_back(i, i);
    }
    if (o.compare) outputs.push_back({*o.compare, "--compare"});
    if (o.par1File) inputs.push_back({*o.par1File, "--par1-file"});
    if (o.savePar1) {
        outputs.push_back({*o.savePar1, "--save-par1"});
        if (o.par1File) allowed.emplace_back(outputs.size() - 1, inputs.size() - 1);  // saved back where it came from
    }
    if (!o.module.empty()) inputs.push_back({o.module, "--module"});
    checkPathsApart(outputs, inputs, allowed);
}

}  // namespace

std::vector<Job> planJobs(const CommandOptions& o) {
    if (o.inputs.empty()) throw UsageError("no input image given (see --help)");
    if (std::count(o.inputs.begin(), o.inputs.end(), "-") > 1)
        throw UsageError("standard input (\"-\") can be read only once");
    const bool fromStream = std::find(o.inputs.begin(), o.inputs.end(), "-") != o.inputs.end();
    std::optional<host::FileFormat> format;
    if (host::FileFormat f{}; o.format && host::formatFromName(*o.format, f)) format = f;
    std::vector<Job> jobs;
    if (o.inPlace && fromStream) throw UsageError("--in-place cannot write back to standard input");
    if (o.inPlace) {
        if (!o.output.empty()) throw UsageError("--in-place and -o exclude each other");
        for (const std::string& input : o.inputs) jobs.push_back({input, input});
    } else {
        if (o.output.empty()) throw UsageError("-o OUT is required (or --in-place)");
        std::error_code ec;
        // A folder that is not there yet is made before the first file is written.
        const bool existingFolder = fs::is_directory(o.output, ec);
        const bool slash = o.output.ends_with('/');
        const bool folder = existingFolder || slash || o.inputs.size() > 1;
        if (folder && !existingFolder && fs::exists(fs::symlink_status(o.output, ec)))
            throw UsageError(o.output + (o.inputs.size() > 1 ? ": several inputs need -o to name a folder, and this is none"
                                                              : ": is not a folder"));
        host::FileFormat named{};
        if (folder && !slash && !existingFolder && host::formatFromExtension(o.output, named))
            throw UsageError(o.output + ": several inputs need a folder; end -o with / to make one of this name");
        if (fromStream && folder)
            throw UsageError("standard input has no file name: -o must name the output file (or \"-\")");
        for (const std::string& input : o.inputs)
            jobs.push_back({input, folder ? fs::path(o.output) / outputName(input, format) : fs::path(o.output)});
    }
    if (jobs.size() > 1 && (o.compare || o.savePar1))
        throw UsageError("--compare and --save-par1 take a single input");
    for (const Job& job : jobs)
        if (job.output != "-") checkNameFitsFormat(job.output, format);
    checkJobPaths(o, jobs);
    return jobs;
}

int runJobs(const CommandOptions& o, std::ostream& out, std::ostream& err) {
    Plan plan;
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
            throw UsageError("--format " + quotedValue(*o.format) + " is not one of " + host::formatNames() +
                             didYouMean(*o.format, formatNameList()));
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
    plan.save.keep = metadataChoice(o);
    plan.save.compression = o.compression == "fast"    ? host::Compression::Fast
                            : o.compression == "small" ? host::Compression::Small
                                                       : host::Compression::Default;
    plan.load.maxPixels = o.maxPixels;

    const std::vector<Job> jobs = planJobs(o);
    // Read only once no output can land on it.
    std::vector<std::string> warnings;
    plan.par1 = settingsFromOptions(o, &warnings);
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
        for (const std::string& w : warnings) err << "noctiva: warning: " << oneLine(w) << "\n";
    if (!o.quiet && o.quality)
        if (const auto w = qualityUnused(jobs, plan)) err << "noctiva: warning: " << oneLine(*w) << "\n";
    std::vector<fs::path> folders;
    for (const Job& job : jobs) folders.push_back(job.output.parent_path());
    for (const auto& side : {plan.compare, plan.savePar1})
        if (side) folders.push_back(side->parent_path());
    makeFolders(folders, o.quiet ? nullptr : &err);

    const BatchJob runOne = [&](std::size_t i, std::ostream& fileOut, std::ostream& fileErr) {
        const std::string name = jobs[i].input.filename().string();
        const std::string label =
            jobs.size() > 1 ? "[" + std::to_string(i + 1) + "/" + std::to_string(jobs.size()) + "] " + name : name;
        MemoryStep step{"opening the file", 0};
        try {
            processJob(jobs[i], module, plan, label, fileOut, fileErr, i == 0 ? std::move(early) : nullptr, step);
            return true;
        } catch (const HostError& e) {
            fileErr << "noctiva: " << oneLine(e.what()) << "\n";
        } catch (const std::exception& e) {
            fileErr << "noctiva: "
                    << oneLine(jobs[i].input.string() + ": " +
                               (host::isMemoryShortage(e) ? host::notEnoughMemory(step.what, step.bytes, e) : e.what()))
                    << "\n";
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
