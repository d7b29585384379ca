// One image through the module, the same way for every front end (the command, Python, the GIMP
// plug-in): open the input, check it, run it streamed or on the whole image, stage what it writes
// under temporary names and put everything in place at the end. The outcome comes back as data;
// wording and printing it is the front end's part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "noctiva/host/Image.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Orientation.h"
#include "noctiva/host/Session.h"
#include "noctiva/host/Stream.h"

namespace noctiva::host {

class Module;

// The module as an image editor loads it (resources first); a library without a PIPL is still run
// through its ENTRYPOINT. Throws HostError(path, reason).
Module loadFilterModule(const std::filesystem::path& path);

// Throws HostError(subject, "<what> X,Y,W,H lies outside the W x H image") unless `s` has an area
// and lies inside an image of `size`.
void checkInside(const Selection& s, Point size, const std::string& subject, const std::string& what);

// `shown`, a rectangle as the file's picture is shown (its EXIF orientation applied), on the grid
// the file stores. Throws as checkInside when it does not lie inside the shown picture.
Selection storedRectangle(const Selection& shown, const LoadedImage& file, const std::string& subject,
                          const std::string& what);

// "X,Y,W,H" with W and H above zero, as a front end is given a rectangle; `what` names it in the
// message. Throws UsageError.
Selection parseRectangle(const std::string& text, const std::string& what);

// The refusal of a name whose extension says another format than `format`, or nothing.
std::optional<std::string> nameMisfitsFormat(const std::filesystem::path& output, FileFormat format);

// How a file is named in messages: "standard output" for "-".
std::string displayName(const std::filesystem::path& target);

// The output's name in a folder: the input's, with the extension of `format` when it names another.
std::filesystem::path folderOutputName(const std::filesystem::path& input, std::optional<FileFormat> format);

// Whether `module` is ours (its PIPL names it "Noctiva..."): the settings checks know only its
// steps; another module reads its settings its own way.
bool isNoctivaModule(const Module& module);

struct Job {
    // The input: a file ("-" and pipes are read as standard input), or, when `image` is set, that
    // image in memory, filtered in place (`input` then only names it in messages).
    std::filesystem::path input;
    LoadedImage* image = nullptr;
    LoadOptions load;

    std::optional<std::string> par1;     // the settings text (none: the module's defaults)
    // Instead of `par1`: the settings chosen from the image's measured noise (AutoSettings.h),
    // with `sets` (NAME=VALUE, as --set gives them) on top. The whole picture is measured once
    // first: a streamed file in a first pass over its rows, kept for the run up to keepRowsUpTo
    // (decoded once), else decoded twice with a strip held at a time; an uncompressed TIFF is
    // always read twice, a read costing less than the fresh pages the kept rows would fault in.
    struct Automatic {
        std::vector<std::string> sets;
    };
    std::optional<Automatic> automatic;
    std::optional<std::int32_t> dRes;
    std::optional<Selection> selection;  // as the picture is shown; default: all of it
    int amount = kMaxAmount;             // percent of the result kept (RunOptions::amount)
    int resolutionDpi = 72;

    // The output: a file ("-" standard output), or none (the image in memory is the result).
    std::filesystem::path output;
    std::optional<FileFormat> format;  // unset: from the output's extension, else the input's
    SaveOptions save;
    std::optional<std::filesystem::path> savePar1;  // the text the module returns, staged with the output
    // A picture of the original and the result (a PNG), staged with the output; whole image only.
    struct SidePicture {
        std::filesystem::path path;
        std::function<Image(const LoadedImage& original, const Image& result)> draw;
        std::string what;  // for the memory message: "the compare picture"
        std::function<std::uint64_t(const Image& result)> bytes;  // what drawing it takes
    };
    std::optional<SidePicture> sidePicture;
    bool wholeImage = false;  // never stream (the reference the streamed output is checked against)
    // A streamed `automatic` run keeps the rows its measurement read, up to this many bytes of
    // samples, and runs from them (one decode); a larger picture is decoded a second time instead.
    std::uint64_t keepRowsUpTo = std::uint64_t(256) << 20;
    int moduleThreads = 0;    // asked of the module through the host's property; 0: its own choice

    // Optional, all called on the calling thread as the job goes.
    std::function<void(const std::string& warning)> onWarning;  // as report.warnings gets it
    std::function<void(const char* phase)> onPhase;             // "reading", "filtering", "writing" (whole image)
    std::function<void(std::int32_t done, std::int32_t total)> onProgress;
    // The front end's own checks of the input before the run; throws HostError.
    std::function<void(const LoadedImage& input, const std::string& subject)> checkInput;
};

enum class JobStatus {
    Done,
    Refused,       // the input cannot be read or run: unreadable, unsupported, too large, bad selection
    ModuleFailed,  // the module returned an error or broke the host's rules
    OutputFailed,  // a file of the job could not be written
    OutOfMemory,
};

// What was put in place.
struct JobWritten {
    std::filesystem::path output;  // empty: the image in memory only
    FileFormat format = FileFormat::Png;
    int width = 0, height = 0;
    FileShape shape;               // channels and depth as the file holds them
    std::size_t morePages = 0;     // pages after the first (a TIFF's)
    std::optional<std::filesystem::path> sidePicture, savePar1;
};

// Seconds. Streamed, reading and writing run beside the filter on threads of their own.
struct JobTimes {
    double reading = 0, filtering = 0, writing = 0, total = 0;
};

struct JobReport {
    JobStatus status = JobStatus::Done;
    std::string subject, reason;        // on failure: the file and why; message() joins them
    // "<input>: warning: ...", in the order they arose; with our module also settings that read
    // past the tile margins on the area filtered
    std::vector<std::string> warnings;
    bool streamed = false;
    long tiles = 0;
    double megapixels = 0;              // of the area filtered
    JobTimes times;
    std::string par1Out;                // the text the module returned
    // With Job::automatic: the measured level (below 0: none could be measured) and the choice
    // as the command's options.
    double noiseLevel = 0;
    std::string autoOptions;
    std::optional<JobWritten> written;  // set when the job is done

    bool ok() const { return status == JobStatus::Done; }
    std::string message() const { return subject + ": " + reason; }
    // The exit status a command reports for this job alone: 0 done, 1 failed.
    int exitCode() const { return ok() ? 0 : 1; }
};

// "W x H, 8-bit RGB" and so on, "(and N more page(s))" after a TIFF's first page.
std::string describeWritten(const JobWritten& written);
// The line that tells a finished job: "<output>: W x H, 8-bit RGB, N tile(s), S s", the side
// picture written and what --auto chose ("auto at noise 2.31: --set step2.mode=101", or "auto, no
// noise measurable: --preset default").
std::string describeDone(const JobReport& report);

// The job's file opened (decoding on threads of its own) before the module is loaded, when it
// will be streamed; null otherwise, or when it cannot be opened (runJob then reports that in
// its turn).
std::unique_ptr<StreamedFile> openEarly(const Job& job);

// Runs the job; never throws for what goes wrong with the job itself. A failed job leaves no
// file behind, and an image in memory as it was when the module failed. `early` is openEarly's file for this job.
JobReport runJob(const Module& module, const Job& job, std::unique_ptr<StreamedFile> early = nullptr);

}  // namespace noctiva::host
