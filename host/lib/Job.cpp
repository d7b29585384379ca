#include "noctiva/host/Job.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <optional>
#include <sstream>
#include <vector>

#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "noctiva/host/AutoSettings.h"
#include "noctiva/host/Error.h"
#include "noctiva/host/Module.h"
#include "noctiva/host/ModuleInfo.h"
#include "noctiva/host/Stream.h"
#include "noctiva/host/WindowedRun.h"
#include "settings/SeamCheck.h"

namespace fs = std::filesystem;

namespace noctiva::host {

// Read as an image editor reads it: resources first, then the entry the PIPL names. A library
// with no PIPL at all (a bare test module) is still run through its ENTRYPOINT.
Module loadFilterModule(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw HostError(path.string(), "cannot load module: no such file");
    try {
        return Module::load(path);
    } catch (const HostError& e) {
        if (!e.reason().starts_with("no PIPL resource")) throw;
    }
    return Module(path);
}

void checkInside(const Selection& s, Point size, const std::string& subject, const std::string& what) {
    const auto fits = [](long start, long extent, long limit) { return start >= 0 && extent > 0 && start + extent <= limit; };
    if (!fits(s.x, s.width, size.x) || !fits(s.y, s.height, size.y))
        throw HostError(subject, what + " " + std::to_string(s.x) + "," + std::to_string(s.y) + "," +
                                     std::to_string(s.width) + "," + std::to_string(s.height) + " lies outside the " +
                                     std::to_string(size.x) + " x " + std::to_string(size.y) + " image");
}

Selection storedRectangle(const Selection& shown, const LoadedImage& file, const std::string& subject,
                          const std::string& what) {
    const int orientation = shownOrientation(file.metadata);
    checkInside(shown, shownSize(orientation, file.image.width, file.image.height), subject, what);
    return mapRectangle(shown, Grid::Shown, orientation, file.image.width, file.image.height);
}

Selection parseRectangle(const std::string& text, const std::string& what) {
    Selection s;
    char c1 = 0, c2 = 0, c3 = 0;
    std::istringstream in(text);
    if (!(in >> s.x >> c1 >> s.y >> c2 >> s.width >> c3 >> s.height) || c1 != ',' || c2 != ',' || c3 != ',' ||
        !(in >> std::ws).eof())
        throw UsageError(what + " " + quotedValue(text) + " is not X,Y,W,H");
    if (s.width <= 0 || s.height <= 0) throw UsageError(what + " " + quotedValue(text) + " has no area");
    return s;
}

std::optional<std::string> nameMisfitsFormat(const fs::path& output, FileFormat format) {
    FileFormat named{};
    if (!formatFromExtension(output, named) || named == format) return std::nullopt;
    fs::path fitting = output;
    fitting.replace_extension(extensionFor(format));
    return output.string() + ": a " + output.extension().string() + " name for --format " + extensionFor(format) +
           " data; name it " + fitting.filename().string() + " or leave --format out";
}

bool isNoctivaModule(const Module& module) { return module.info() != nullptr && module.info()->name == "Noctiva..."; }

std::string displayName(const fs::path& target) { return target == "-" ? "standard output" : target.string(); }

fs::path folderOutputName(const fs::path& input, std::optional<FileFormat> format) {
    fs::path name = input.filename();
    FileFormat named{};
    if (format && !(formatFromExtension(name, named) && named == *format)) name.replace_extension(extensionFor(*format));
    return name;
}

std::string describeWritten(const JobWritten& w) {
    static const char* const kLayouts[] = {"grey", "grey+alpha", "RGB", "RGBA"};
    std::string text = std::to_string(w.width) + " x " + std::to_string(w.height) + ", " +
                       std::to_string(w.shape.depth) + "-bit " + kLayouts[std::clamp(w.shape.channels, 1, 4) - 1];
    if (w.morePages) text += " (and " + std::to_string(w.morePages) + " more page(s))";
    return text;
}

std::string describeDone(const JobReport& report) {
    const JobWritten& w = *report.written;
    std::ostringstream line;
    line << displayName(w.output) << ": " << describeWritten(w) << ", " << report.tiles << " tile(s), " << std::fixed
         << std::setprecision(2) << report.times.total << " s";
    if (w.sidePicture) line << ", compare picture " << displayName(*w.sidePicture);
    if (!report.autoOptions.empty() && report.noiseLevel < 0) line << ", auto, no noise measurable: " << report.autoOptions;
    else if (!report.autoOptions.empty())
        line << ", auto at noise " << std::setprecision(2) << report.noiseLevel << ": " << report.autoOptions;
    return line.str();
}

namespace {

// A file staged through the safe output writer and put in place only on commit: a failed job
// leaves neither the file nor a partial one, and never harms the target (which may be the input
// itself). The writer's failures become "<file>: <reason>".
class StagedFile {
public:
    explicit StagedFile(fs::path target) : target_(std::move(target)) {
        guarded([&] { file_ = std::make_unique<vek::filesystem::OutputFile>(target_); });
    }

    void writeImage(const Image& image, FileFormat format, const LoadedImage* source, const SaveOptions& options = {},
                    const std::vector<Image>& morePages = {}) {
        encodeImage(::dup(file_->fd()), displayName(target_), image, format, source, options, morePages);
    }
    void writeText(const std::string& text) {
        guarded([&] { file_->write(text); });
    }
    void commit() {
        guarded([&] { file_->commit(); });
    }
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

// The module's own failure, as against a file's.
struct ModuleFailure : HostError {
    using HostError::HostError;
};

std::uint64_t bytesOf(const Image& image) {
    return std::uint64_t(image.width) * std::uint64_t(image.height) * std::uint64_t(image.channels) *
           std::uint64_t(image.depth / 8);
}

std::string sizeOf(const Image& image) { return std::to_string(image.width) + " x " + std::to_string(image.height); }

// The stream's rows as a first pass read and kept them, then the stream's own: the run after
// the measurement reads the file once in all. Writing goes to the stream.
class KeptRows final : public RowStream {
public:
    KeptRows(RowStream& stream, std::uint64_t bytes) : stream_(stream) {
        rowBytes_ = std::size_t(stream.width()) * std::size_t(stream.channels()) * std::size_t(stream.depth() / 8);
        kept_.reserve(bytes);
    }
    // From now on reads serve the kept rows first.
    void replay() { replaying_ = true; }

    int width() const override { return stream_.width(); }
    int height() const override { return stream_.height(); }
    int channels() const override { return stream_.channels(); }
    int depth() const override { return stream_.depth(); }
    void readRows(std::uint8_t* rows, int count) override {
        const std::size_t bytes = std::size_t(count) * rowBytes_;
        if (!replaying_) {
            stream_.readRows(rows, count);
            kept_.insert(kept_.end(), rows, rows + bytes);
            return;
        }
        const std::size_t served = std::min(bytes, kept_.size() - served_);
        std::copy_n(kept_.data() + served_, served, rows);
        served_ += served;
        if (served_ == kept_.size()) {  // all served: the memory goes back before the run ends
            std::vector<std::uint8_t>().swap(kept_);
            served_ = 0;
        }
        if (served < bytes) stream_.readRows(rows + served, int((bytes - served) / rowBytes_));
    }
    void writeRows(const std::uint8_t* rows, int count) override { stream_.writeRows(rows, count); }
    void awaitWritten(int rows) noexcept override { stream_.awaitWritten(rows); }

private:
    RowStream& stream_;
    std::size_t rowBytes_ = 0, served_ = 0;
    std::vector<std::uint8_t> kept_;
    bool replaying_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether nothing the job asks for needs the whole picture (a side picture does, a dialog must
// not be shown twice, standard streams cannot be read again). The file may still need it.
bool streamable(const Job& job) {
    return !(job.wholeImage || job.sidePicture || job.dRes || job.image || job.output.empty() ||
             job.input == "-" || job.output == "-");
}

// One job under way: what it has found so far, and what it is at for a memory message.
class JobRun {
public:
    JobRun(const Module& module, const Job& job, JobReport& report)
        : module_(module), job_(job), report_(report), par1_(job.par1) {
        FileFormat format{};
        if (job.format) named_ = *job.format;
        else if (formatFromExtension(job.output, format)) named_ = format;
    }

    bool streamed(std::unique_ptr<StreamedFile> early);
    void wholeImage();
    std::string memoryStep(const std::exception& e) const { return notEnoughMemory(step_.what, step_.bytes, e); }

private:
    void warn(const std::string& warning) {
        // A fallback to the whole image meets the same findings again.
        if (std::find(report_.warnings.begin(), report_.warnings.end(), warning) != report_.warnings.end()) return;
        report_.warnings.push_back(warning);
        if (job_.onWarning) job_.onWarning(warning);
    }
    // The checks every page needs before the module runs over it. Returns the selection on the
    // page's stored grid.
    std::optional<Selection> checkPage(const LoadedImage& page) const {
        std::optional<Selection> selection;
        if (job_.selection) selection = storedRectangle(*job_.selection, page, job_.input.string(), "selection");
        if (const ModuleInfo* info = module_.info())
            if (auto refusal = checkImageSupported(*info, hostImageMode(page.image), page.image.depth))
                throw HostError(job_.input.string(), refusal->what());
        return selection;
    }
    RunOptions runOptions(const std::optional<Selection>& selection) const {
        RunOptions options;
        options.par1 = par1_;
        options.dRes = job_.dRes;
        options.moduleThreads = job_.moduleThreads;
        options.selection = selection;
        options.amount = job_.amount;
        options.resolutionDpi = job_.resolutionDpi;
        return options;
    }
    // What the reader left out, and what the settings will do on this area.
    void warnBeforeRun(const LoadedImage& source, const std::optional<Selection>& selection) {
        for (const std::string& w : source.warnings) warn(job_.input.string() + ": warning: " + w);
        if (!isNoctivaModule(module_)) return;
        const Selection area = selection.value_or(Selection{0, 0, source.image.width, source.image.height});
        if (const auto w = settings::seamWarning(par1_, {area.x, area.y, area.width, area.height}))
            warn(job_.input.string() + ": " + *w);
    }
    // One measurement of the whole picture, before any window or page runs.
    void chooseSettings(const std::function<NoiseMeasurement()>& measure) {
        if (!job_.automatic || chosen_) return;  // a stream that fell back has chosen already
        step_ = {"measuring the noise", 0};
        const AutoChoice choice = chooseAuto(measure());
        chosen_ = true;
        report_.noiseLevel = choice.row ? choice.level : -1;
        report_.autoOptions = setOptionsOf(choice);
        par1_ = autoSettingsText(choice, job_.automatic->sets);
    }
    void checkResult(const RunResult& result) {
        if (!result.ok()) throw ModuleFailure(job_.input.string(), result.message());
        if (result.leaks.any()) warn(job_.input.string() + ": warning: the module left " + result.leaks.describe());
    }
    void done(const Image& image, FileFormat format, const LoadedImage* source, const RunResult& result) {
        report_.tiles = result.tilesServed;
        report_.par1Out = result.par1Out;
        const Selection area = job_.selection.value_or(Selection{0, 0, image.width, image.height});
        report_.megapixels = double(area.width) * double(area.height) / 1e6;
        JobWritten& w = report_.written.emplace();
        w.output = job_.output;
        w.format = format;
        w.width = image.width, w.height = image.height;
        w.shape = fileShapeFor(image, format, source);
        if (job_.sidePicture) w.sidePicture = job_.sidePicture->path;
        w.savePar1 = job_.savePar1;
    }

    const Module& module_;
    const Job& job_;
    JobReport& report_;
    std::optional<FileFormat> named_;  // the output's format as the job names it
    std::optional<std::string> par1_;  // the job's, or what --auto chose
    bool chosen_ = false;
    struct {
        std::string what = "opening the file";
        std::uint64_t bytes = 0;
    } step_;
};

// Streams the file through the module, from `early` when that holds it open. False when the
// whole-image path must run, also after a request the stream could not serve.
bool JobRun::streamed(std::unique_ptr<StreamedFile> early) {
    if (!streamable(job_)) return false;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<StreamedFile> stream = early ? std::move(early) : StreamedFile::open(job_.input, job_.load);
    if (!stream) return false;
    const LoadedImage& source = stream->source();
    // The rows held depend on the tiles the module asks for: the store that failed tells.
    step_ = {"filtering the " + sizeOf(source.image) + " image", 0};
    const FileFormat format = named_.value_or(source.format);
    if (format == FileFormat::Pam) return false;
    if (job_.checkInput) job_.checkInput(source, job_.input.string());
    const std::optional<Selection> selection = checkPage(source);
    // The measurement reads the rows first: kept for the run within Job::keepRowsUpTo, else the
    // file is decoded a first time on its own, so no more than a strip is held. An uncompressed
    // TIFF is read again: at 24 MP that adds nothing to the run, where keeping added 0.06 s (18,000
    // page faults) and 70 MB.
    const std::uint64_t bytes = bytesOf(source.image);
    std::optional<KeptRows> kept;
    chooseSettings([&] {
        const bool cheapToRead = source.format == FileFormat::Tiff && source.tiffCompression == 1;
        if (bytes <= job_.keepRowsUpTo && !cheapToRead) {
            kept.emplace(*stream, bytes);
            const NoiseMeasurement m = measureNoise(*kept);
            kept->replay();
            return m;
        }
        const std::unique_ptr<StreamedFile> first = StreamedFile::open(job_.input, job_.load);
        if (!first) throw HostError(job_.input.string(), "cannot be read a second time");
        return measureNoise(*first);
    });
    step_ = {"filtering the " + sizeOf(source.image) + " image", 0};
    warnBeforeRun(source, selection);

    // The rows written cover reading, filtering and writing alike.
    if (job_.onProgress) stream->onRowsWritten = job_.onProgress;
    std::optional<StagedFile> par1Text;
    if (job_.savePar1) par1Text.emplace(*job_.savePar1);
    StagedFile output(job_.output);
    stream->startOutput(::dup(output.fd()), displayName(job_.output), format, job_.save);
    const RunResult result = kept ? runFilter(module_, *kept, runOptions(selection))
                                  : runFilter(module_, *stream, runOptions(selection));
    if (result.streamMissed) return false;  // the staged output goes with `output`
    checkResult(result);
    stream->finishOutput();
    if (par1Text) par1Text->writeText(result.par1Out);
    if (par1Text) par1Text->commit();
    output.commit();
    const double seconds = secondsSince(start);
    const FileWorkTimes file = stream->times();
    // The filter's thread did the filtering whenever it was not waiting for the file threads.
    report_.times = {file.reading, seconds - file.waiting, file.writing, seconds};
    report_.streamed = true;
    done(source.image, format, &source, result);
    return true;
}

void JobRun::wholeImage() {
    const auto start = std::chrono::steady_clock::now();
    JobTimes& times = report_.times;
    const auto phase = [&](const char* word) {
        if (job_.onPhase) job_.onPhase(word);
    };
    phase("reading");
    step_ = {"reading the file", 0};  // the reader tells the picture's size itself
    std::optional<LoadedImage> read;
    if (!job_.image) read = loadImage(job_.input, job_.load);
    LoadedImage& loaded = job_.image ? *job_.image : *read;
    times.reading = secondsSince(start);
    const FileFormat format = named_.value_or(loaded.format);
    if (!loaded.pages.empty() && format != FileFormat::Tiff)
        throw HostError(displayName(job_.output), "only TIFF holds the input's " + std::to_string(loaded.pages.size() + 1) +
                                                      " pages (write .tif)");
    if (job_.checkInput) job_.checkInput(loaded, job_.input.string());
    // Every page is filtered alike: each must take the selection and suit the module.
    const std::optional<Selection> selection = checkPage(loaded);
    chooseSettings([&] { return measureNoise(loaded.image); });
    std::vector<std::optional<Selection>> pageSelections;
    for (const LoadedImage& page : loaded.pages) pageSelections.push_back(checkPage(page));

    RunOptions options = runOptions(selection);
    phase("filtering");
    options.onProgress = job_.onProgress;
    // The filtered image, and the session's copy of the original for a failed run. The original
    // stays apart only for a side picture.
    step_ = {"filtering the " + sizeOf(loaded.image) + " image", 2 * bytesOf(loaded.image)};
    std::optional<Image> copy;
    if (job_.sidePicture) copy = loaded.image;
    Image& image = copy ? *copy : loaded.image;
    warnBeforeRun(loaded, selection);
    const RunResult result = runWindowed(module_, image, options);
    checkResult(result);
    std::vector<Image> morePages;
    RunOptions pageOptions = options;
    pageOptions.onProgress = nullptr;
    for (std::size_t i = 0; i < loaded.pages.size(); ++i) {
        morePages.push_back(loaded.pages[i].image);
        pageOptions.selection = pageSelections[i];
        const RunResult pageResult = runWindowed(module_, morePages.back(), pageOptions);
        if (!pageResult.ok())
            throw ModuleFailure(job_.input.string(), "page " + std::to_string(i + 2) + ": " + pageResult.message());
    }
    times.filtering = secondsSince(start) - times.reading;

    // Everything is staged first and renamed into place last, so a failure leaves no output.
    phase("writing");
    std::optional<StagedFile> sidePicture, par1Text, output;
    if (const auto& side = job_.sidePicture) {
        step_ = {side->what, side->bytes ? side->bytes(image) : 0};
        sidePicture.emplace(side->path);
        sidePicture->writeImage(side->draw(loaded, image), FileFormat::Png, nullptr);
    }
    if (job_.savePar1) {
        par1Text.emplace(*job_.savePar1);
        par1Text->writeText(result.par1Out);
    }
    if (!job_.output.empty()) {
        // The samples as the file holds them, and the encoder's copy.
        step_ = {"writing " + displayName(job_.output), 2 * bytesOf(image)};
        output.emplace(job_.output);
        output->writeImage(image, format, &loaded, job_.save, morePages);
    }
    if (sidePicture) sidePicture->commit();
    if (par1Text) par1Text->commit();
    if (output) output->commit();
    times.total = secondsSince(start);
    times.writing = times.total - times.reading - times.filtering;
    done(image, format, &loaded, result);
    report_.written->morePages = morePages.size();
}

}  // namespace

std::unique_ptr<StreamedFile> openEarly(const Job& job) {
    std::error_code ec;
    if (!streamable(job) || !fs::is_regular_file(job.input, ec)) return nullptr;  // a FIFO is read once
    try {
        return StreamedFile::open(job.input, job.load);
    } catch (...) {
        return nullptr;
    }
}

JobReport runJob(const Module& module, const Job& job, std::unique_ptr<StreamedFile> early) {
    JobReport report;
    JobRun run(module, job, report);
    const auto fail = [&](JobStatus status, std::string subject, std::string reason) {
        report.status = status;
        report.subject = std::move(subject);
        report.reason = std::move(reason);
        report.written.reset();
    };
    try {
        if (!run.streamed(std::move(early))) run.wholeImage();
    } catch (const ModuleFailure& e) {
        fail(JobStatus::ModuleFailed, e.subject(), e.reason());
    } catch (const HostError& e) {
        // The job's own files are named as they are written; anything else concerns the input.
        const std::string& s = e.subject();
        const bool output = (!job.output.empty() && s == displayName(job.output)) ||
                            (job.savePar1 && s == displayName(*job.savePar1)) ||
                            (job.sidePicture && s == displayName(job.sidePicture->path));
        fail(output ? JobStatus::OutputFailed : JobStatus::Refused, s, e.reason());
    } catch (const std::exception& e) {
        if (isMemoryShortage(e)) fail(JobStatus::OutOfMemory, job.input.string(), run.memoryStep(e));
        else fail(JobStatus::Refused, job.input.string(), e.what());
    }
    return report;
}

}  // namespace noctiva::host
