/*
 * Draws one-line progress by rewriting a terminal line in place: a carriage return, the text, then
 * ESC[K to erase what a longer older line left. ProgressBar follows one file and redraws only when
 * its phase word or whole percent changes, and finish swaps the bar for summaryLine's text.
 * BatchBar draws batchBarLine for a batch and keeps the shown line, so clear knows whether
 * anything is on screen.
 */
#include "Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#ifndef _WIN32
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace noctiva::cli {

// Example: done 45, total 100, width 30 gives percent 45 and 45*30/100 = 13 filled cells, so "["
// plus 13 '#' and 17 '.' plus "]  45%".
std::string renderBar(std::int64_t done, std::int64_t total, int width) {
    int percent = 0;
    int filled = 0;
    if (total > 0) {
        const std::int64_t d = std::clamp<std::int64_t>(done, 0, total);
        percent = int(d * 100 / total);
        filled = int(d * width / total);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, " %3d%%", percent);
    std::string bar(1, '[');
    bar.append(std::size_t(filled), '#').append(std::size_t(width - filled), '.').append(1, ']').append(tail);
    return bar;
}

std::string summaryLine(double seconds, double megapixels, const PhaseTimes& phases) {
    char line[160];
    // Below half a millisecond a rate would divide by almost nothing, so only the time is shown.
    if (seconds < 0.0005) {
        std::snprintf(line, sizeof line, "done in %.2f s", seconds);
        return line;
    }
    const int n = std::snprintf(line, sizeof line, "done in %.2f s, %.2f megapixels/s", seconds, megapixels / seconds);
    // Each phase as a rounded percent of the whole time: 0.5 s of 2 s gives 25; a negative time
    // counts as 0.
    const auto share = [seconds](double part) { return int(std::lround(std::max(part, 0.0) * 100 / seconds)); };
    if (phases.reading + phases.filtering + phases.writing > 0)
        std::snprintf(line + n, sizeof line - std::size_t(n), " (reading %d%%, filtering %d%%, writing %d%%)",
                      share(phases.reading), share(phases.filtering), share(phases.writing));
    return line;
}

ProgressBar::ProgressBar(std::FILE* stream, std::string label, bool enabled)
    : stream_(stream), label_(std::move(label)), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

void ProgressBar::phase(std::string word) {
    if (!enabled_ || word == phase_) return;
    phase_ = std::move(word);
    draw();
}

void ProgressBar::update(std::int32_t done, std::int32_t total) {
    if (!enabled_ || total <= 0) return;
    // Because lastPercent_ starts at -1, the first update always draws; after that, 1000 tiles
    // redraw at most 101 times, once per whole percent.
    const int percent = int(std::clamp<std::int64_t>(done, 0, total) * 100 / total);
    if (percent == lastPercent_) return;  // a terminal needs no redraw per tile
    lastPercent_ = percent;
    done_ = done;
    total_ = total;
    draw();
}

void ProgressBar::draw() {
    // The phase word changes length: the rest of the line is cleared.
    std::fprintf(stream_, "\r%s%s%s %s\033[K", label_.c_str(), phase_.empty() ? "" : " ", phase_.c_str(),
                 renderBar(done_, total_, 30).c_str());
    std::fflush(stream_);
}

void ProgressBar::finish(bool succeeded, double megapixels, const PhaseTimes& phases) {
    if (!enabled_) return;
    // A failed run gets no summary, and its line is erased only if something was drawn.
    if (succeeded)
        std::fprintf(stream_, "\r\033[K%s %s\n", label_.c_str(),
                     summaryLine(elapsedSeconds(), megapixels, phases).c_str());
    else if (lastPercent_ >= 0 || !phase_.empty())
        std::fprintf(stream_, "\r\033[K");
    std::fflush(stream_);
}

double ProgressBar::elapsedSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

namespace {

// The terminal's width; 80 when it cannot tell.
std::size_t terminalColumns(std::FILE* stream) {
#ifndef _WIN32
    winsize size{};
    // The ioctl fails when the stream is not a terminal, for example when redirected to a file; a
    // reported width of 0 is ignored too.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#else
    (void)stream;
#endif
    return 80;
}

}  // namespace

std::string batchBarLine(std::size_t done, std::size_t total, const std::vector<std::string>& inFlight,
                         std::size_t columns) {
    std::string line = "batch " + std::to_string(std::min(done, total)) + "/" + std::to_string(total) + " " +
                       renderBar(std::int64_t(done), std::int64_t(total), 30);
    for (std::size_t i = 0; i < inFlight.size(); ++i) {
        line += i == 0 ? "  working on " : ", ";
        // A file name may hold control characters: they would move the cursor.
        for (const char c : inFlight[i]) line += (unsigned char)c < 0x20 || c == 0x7f ? '?' : c;
    }
    // The last column is left free: writing there wraps on some terminals.
    const std::size_t room = columns > 1 ? columns - 1 : 1;
    // room counts bytes, not screen columns. The cut moves back over UTF-8 continuation bytes:
    // with room 79 and a two-byte character starting at byte 78, cut becomes 78.
    if (line.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && ((unsigned char)line[cut] & 0xC0) == 0x80) --cut;  // whole UTF-8 characters only
        line.resize(cut);
    }
    return line;
}

BatchBar::BatchBar(std::FILE* stream, bool enabled, std::vector<std::string> names)
    : stream_(stream), enabled_(enabled), names_(std::move(names)) {}

void BatchBar::show(std::size_t done, const std::vector<std::size_t>& inFlight) {
    if (!enabled_) return;
    std::vector<std::string> working;
    for (const std::size_t i : inFlight)
        if (i < names_.size()) working.push_back(names_[i]);
    const std::string line = batchBarLine(done, names_.size(), working, terminalColumns(stream_));
    // Skipping an unchanged line keeps repeated calls from rewriting the terminal.
    if (line == shown_) return;
    std::fprintf(stream_, "\r%s\033[K", line.c_str());
    std::fflush(stream_);
    shown_ = line;
}

void BatchBar::clear() {
    // With nothing shown there is nothing to erase.
    if (!enabled_ || shown_.empty()) return;
    std::fprintf(stream_, "\r\033[K");
    std::fflush(stream_);
    shown_.clear();
}

}  // namespace noctiva::cli
