/*
 * Gathers per-stage wall-clock totals and a few counters for one run. begin reads the debug
 * switches and clears everything. While collection is on, cStageClock and the counting calls add
 * to the totals. finish writes a single line and turns collection off. The state lives in
 * file-level globals that every call shares.
 */
#include "kernel/StageTimer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "lib/debug/Switches.h"

#if !defined(O_NOFOLLOW)
// On a platform without one of these flags, the flag becomes 0 so the open call still compiles,
// only without that flag's effect.
#define O_NOFOLLOW 0
#endif
#if !defined(O_NONBLOCK)
#define O_NONBLOCK 0
#endif
#if !defined(O_CLOEXEC)
#define O_CLOEXEC 0
#endif

namespace KERNEL::timing {
namespace {
bool gEnabled = false;
std::string gPath;
std::chrono::steady_clock::duration gTotals[kStageCount]{};
int32_t gTiles = 0;
int32_t gChainTiles = 0;
int32_t gSections = 0;
int32_t gThreads = 0;
constexpr const char* kNames[kStageCount] = {"convertIn", "lab",  "step2",   "labBack",
                                                    "convertOut", "rows", "columns", "mix", "poolWake", "poolEnd", "sections", "apply"};

// The line goes to the named file only if that is a regular file (made if missing), never through a
// link: the module runs inside the host's process, with its rights. No path: standard error.
void appendLine(const std::string& path, const std::string& line) {
    if (path.empty()) {
        std::fputs(line.c_str(), stderr);
        return;
    }
    // O_NOFOLLOW refuses a final symbolic link. O_NONBLOCK keeps the open from waiting on a FIFO,
    // which then fails the regular-file test below.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st {};
    // Writes only after fstat confirms a regular file; a short or failed write is ignored.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        [[maybe_unused]] const auto written = ::write(fd, line.data(), static_cast<unsigned>(line.size()));
    }
    ::close(fd);
}
}  // namespace

void begin() {
    const vek::debug::Switches switches = vek::debug::switches();
    gEnabled = switches.stageTimes;
    gPath = switches.stageTimesPath;
    for (auto& t : gTotals) t = {};
    gTiles = 0;
    gChainTiles = 0;
    gSections = 0;
    gThreads = 0;
}

bool enabled() { return gEnabled; }

void add(Stage stage, std::chrono::steady_clock::duration d) { gTotals[stage] += d; }

void tile() {
    if (gEnabled) ++gTiles;
}

void chainTile() {
    if (gEnabled) ++gChainTiles;
}

void section() {
    if (gEnabled) ++gSections;
}

void threads(int count) {
    if (gEnabled) gThreads = count;
}

void finish() {
    if (!gEnabled) return;
    // Cleared first, so a second finish without a new begin writes nothing.
    gEnabled = false;
    std::string line;
    char field[64];
    for (int i = 0; i < kStageCount; ++i) {
        // Each field is a stage's name and its total in milliseconds to three decimals, followed
        // by a space.
        std::snprintf(field, sizeof field, "%s %.3f ", kNames[i], std::chrono::duration<double, std::milli>(gTotals[i]).count());
        line += field;
    }
    std::snprintf(field, sizeof field, "tiles %d chainTiles %d sectionCount %d threads %d\n", gTiles, gChainTiles,
                  gSections, gThreads);
    line += field;
    appendLine(gPath, line);
}

}  // namespace KERNEL::timing
