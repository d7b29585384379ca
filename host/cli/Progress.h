// The progress bar on standard error, driven by the module's own progress calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace noctiva::cli {

// "[#########...........]  45%": `width` cells between the brackets. Done is clamped to 0..total;
// a total of 0 or less shows an empty bar.
std::string renderBar(std::int64_t done, std::int64_t total, int width);

// Where the time of one file went, in seconds. Streamed, reading and writing run beside the filter
// on threads of their own, so the shares may add up to more than the whole.
struct PhaseTimes {
    double reading = 0, filtering = 0, writing = 0;
};

// "done in 1.25 s, 3.20 megapixels/s (reading 10%, filtering 30%, writing 60%)": each phase's
// time as a share of the whole; a run too fast to time shows no rate and no shares.
std::string summaryLine(double seconds, double megapixels, const PhaseTimes& phases = {});

class ProgressBar {
public:
    // Draws on `stream` (a terminal) only when `enabled`; `label` names the file in front of the bar.
    ProgressBar(std::FILE* stream, std::string label, bool enabled);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Names what the file is going through ("reading", "filtering", "writing") in front of the bar,
    // for a run that does one after the other; redraws at once.
    void phase(std::string word);
    void update(std::int32_t done, std::int32_t total);
    // Replaces the bar by its summary line (or clears it when the run failed).
    void finish(bool succeeded, double megapixels, const PhaseTimes& phases = {});
    double elapsedSeconds() const;

private:
    void draw();

    std::FILE* stream_;
    std::string label_;
    bool enabled_;
    std::string phase_;
    int lastPercent_ = -1;
    std::int64_t done_ = 0, total_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// One bar for a batch shared out among worker processes: the files done out of all, and the files
// in work. Only the parent draws it; it is cleared before any report line goes out and drawn again
// after, so a line never lands inside it.
class BatchBar {
public:
    // `names` are the batch's files as the bar shows them, in input order.
    BatchBar(std::FILE* stream, bool enabled, std::vector<std::string> names);
    BatchBar(const BatchBar&) = delete;
    BatchBar& operator=(const BatchBar&) = delete;

    // `inFlight` holds indexes into the names; out-of-range ones are ignored.
    void show(std::size_t done, const std::vector<std::size_t>& inFlight);
    void clear();

private:
    std::FILE* stream_;
    bool enabled_;
    std::vector<std::string> names_;
    std::string shown_;  // what the terminal shows now, empty when nothing
};

// The batch bar's line, cut to `columns` characters so it never wraps (a wrapped line cannot be
// cleared from its end).
std::string batchBarLine(std::size_t done, std::size_t total, const std::vector<std::string>& inFlight,
                         std::size_t columns);

}  // namespace noctiva::cli
