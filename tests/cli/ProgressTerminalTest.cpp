// The progress bars as a person at a terminal sees them: the command on a pseudo-terminal, one file
// and a batch on several workers (one bar drawn by the parent alone, never inside a report line).
#include <gtest/gtest.h>
#include <pty.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "CommandSupport.h"
#include "Progress.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

namespace fs = std::filesystem;
using clitest::q;

namespace {

struct TerminalRun {
    int status = -1;
    std::string screen;  // stdout and stderr together, as the terminal received them
};

// Empty when a pseudo-terminal can be opened here; else why not (a container without /dev/pts, say).
std::string noTerminalReason() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::string("no pseudo-terminal: ") + std::strerror(errno);
    close(master);
    close(slave);
    return "";
}

#define SKIP_WITHOUT_TERMINAL() \
    if (const std::string reason = noTerminalReason(); !reason.empty()) GTEST_SKIP() << reason

TerminalRun runOnTerminal(std::vector<std::string> arguments) {
    std::vector<char*> argv{const_cast<char*>(NOCTIVA_COMMAND_PATH)};
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    TerminalRun result;
    if (child < 0) return result;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) result.screen.append(buffer, std::size_t(n));  // EIO ends it once the child closed the terminal
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<int> percentsShown(const std::string& screen) {
    std::vector<int> percents;
    const std::regex bar(R"(\r[^\r\n]*\[[#.]{30}\] +(\d+)%)");
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), bar); it != std::sregex_iterator(); ++it)
        percents.push_back(std::stoi((*it)[1]));
    return percents;
}

class ProgressOnTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_REAL_MODULE();
        folder_ = hosttest::scratchFolder("pty");
        // 5 x 4 tiles of 200 x 200: the module reports progress after each.
        noctiva::host::saveImage(folder_ / "in.png", hosttest::patternImage(1000, 800, 3, 8), noctiva::host::FileFormat::Png);
    }
    std::vector<std::string> args(std::initializer_list<std::string> extra) const {
        std::vector<std::string> a{(folder_ / "in.png").string(), "-o", (folder_ / "out.png").string()};
#ifdef NOCTIVA_MODULE_PATH
        a.insert(a.end(), {"--module", NOCTIVA_MODULE_PATH});
#endif
        a.insert(a.end(), extra);
        return a;
    }
    fs::path folder_;
};

TEST_F(ProgressOnTerminal, BarAdvancesAndEndsWithTheSummaryOnBothPaths) {
    SKIP_WITHOUT_TERMINAL();
    const TerminalRun r = runOnTerminal(args({}));
    ASSERT_EQ(r.status, 0) << r.screen;
    const std::vector<int> percents = percentsShown(r.screen);
    ASSERT_GE(percents.size(), 3u) << r.screen;
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << r.screen;
    EXPECT_LT(percents.front(), 100);
    EXPECT_EQ(percents.back(), 100);
    // The summary comes once the file is written, with the whole time and each phase's share.
    EXPECT_TRUE(std::regex_search(
        r.screen, std::regex(R"(in\.png done in \d+\.\d\d s, \d+\.\d\d megapixels/s \(reading \d+%, filtering \d+%, writing \d+%\))")))
        << r.screen;
    EXPECT_NE(r.screen.find("out.png: 1000 x 800, 8-bit RGB"), std::string::npos) << r.screen;

    // The same run as a whole image (--compare needs both pictures whole) names each phase in turn,
    // the summary after the writing, not after the filter.
    const TerminalRun whole = runOnTerminal(args({"--compare", (folder_ / "compare.png").string()}));
    ASSERT_EQ(whole.status, 0) << whole.screen;
    std::size_t previous = 0;
    for (const char* phase : {"in.png reading [", "in.png filtering [", "in.png writing [", "in.png done in"}) {
        const std::size_t at = whole.screen.find(phase, previous);
        ASSERT_NE(at, std::string::npos) << phase << " after the previous phase in:\n" << whole.screen;
        previous = at;
    }
}

TEST_F(ProgressOnTerminal, NoProgressAndQuietKeepTheTerminalCleanAndProgressCanBeForced) {
    std::string arguments;
    for (const std::string& a : args({"--progress"})) arguments += q(a) + " ";
    const clitest::Outcome forced = clitest::runOk(arguments);
    EXPECT_FALSE(percentsShown(forced.err).empty()) << forced.err;
    EXPECT_NE(forced.err.find("done in"), std::string::npos);
    SKIP_WITHOUT_TERMINAL();
    TerminalRun r = runOnTerminal(args({"--no-progress"}));
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_TRUE(percentsShown(r.screen).empty()) << r.screen;
    EXPECT_EQ(r.screen.find("done in"), std::string::npos);
    r = runOnTerminal(args({"--quiet"}));
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_EQ(r.screen, "");
}

// The lines a terminal ends up showing: a carriage return goes back to the start of the line,
// "ESC [ K" erases from the cursor on, anything else is written over what is there.
std::vector<std::string> renderedLines(const std::string& screen) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        const char c = screen[i];
        if (c == '\r') {
            cursor = 0;
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
            cursor = 0;
        } else if (screen.compare(i, 3, "\033[K") == 0) {
            line.resize(cursor);
            i += 2;
        } else {
            if (cursor < line.size())
                line[cursor] = c;
            else
                line += c;
            ++cursor;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// The "done/total" of every batch bar drawn, in the order drawn.
std::vector<std::pair<int, int>> batchCounts(const std::string& screen) {
    return clitest::capturedPairs(screen, R"(\rbatch (\d+)/(\d+) \[[#.]{30}\] +\d+%)",
                                  [](const std::string& v) { return std::stoi(v); });
}

// Off a terminal there is no bar at all: the batch worker tests compare several workers' streams
// with one worker's.
struct BatchCase {
    const char* name;
    std::vector<std::string> extra;
    bool barShown, reportShown;
};

class BatchProgress : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchProgress, OneBarForTheBatchAndWholeReportLinesInInputOrder) {
    SKIP_WITHOUT_TERMINAL();
    const BatchCase& c = GetParam();
    const fs::path folder = hosttest::scratchFolder(std::string("batchbar-") + c.name);
    const fs::path out = folder / "out";
    fs::create_directories(out);
    // Six files, the fourth no image at all: its error line must keep its place too.
    constexpr int files = 6, broken = 3;
    const auto name = [](int i) {
        std::string n = "f";  // built up in place: GCC 12 warns wrongly about "f" + string&&
        return n.append(std::to_string(i)).append(".png");
    };
    std::vector<std::string> args;
    for (int i = 0; i < files; ++i) {
        const fs::path input = folder / name(i);
        if (i == broken)
            std::ofstream(input) << "\x89PNG but not really";
        else
            noctiva::host::saveImage(input, hosttest::patternImage(240 + 40 * i, 180, 3, 8, unsigned(i)),
                                     noctiva::host::FileFormat::Png);
        args.push_back(input.string());
    }
    args.insert(args.end(), {"-o", out.string(), "--jobs", "2", "--module", FAKE_MODULE_PATH});
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    const TerminalRun r = runOnTerminal(args);
    const std::string& screen = r.screen;
    EXPECT_EQ(r.status, 1) << screen;  // the broken file fails the run, as one by one

    const std::vector<std::pair<int, int>> counts = batchCounts(screen);
    if (c.barShown) {
        ASSERT_GE(counts.size(), 2u) << screen;
        EXPECT_EQ(counts.front().first, 0) << screen;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(counts[i].second, files) << screen;
            if (i > 0) {
                EXPECT_GE(counts[i].first, counts[i - 1].first) << screen;
            }
        }
        EXPECT_EQ(counts.back().first, files) << screen;
    } else {
        EXPECT_EQ(screen.find("batch "), std::string::npos) << screen;
    }

    // What stays on the terminal: each file's line, whole and in input order, then the summary;
    // no bar left over, none inside a line. Quiet keeps only the error.
    const std::vector<std::string> lines = renderedLines(screen);
    std::vector<std::string> expected;
    for (int i = 0; i < files; ++i) {
        if (i == broken)
            expected.push_back("noctiva: " + (folder / name(i)).string() + ": ");
        else if (c.reportShown)
            expected.push_back((out / name(i)).string() + ": " + std::to_string(240 + 40 * i) + " x 180, 8-bit RGB, ");
    }
    if (c.reportShown) expected.push_back("5 of 6 files processed, 1 failed");
    ASSERT_EQ(lines.size(), expected.size()) << screen;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << "line " << i << ": " << lines[i];
    if (c.reportShown) {
        EXPECT_EQ(lines.back(), expected.back());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchProgress,
                         ::testing::Values(BatchCase{"terminal", {}, true, true}, BatchCase{"no_progress", {"--no-progress"}, false, true},
                                           BatchCase{"quiet", {"-q"}, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bar's line never wraps (a wrapped line cannot be cleared), never cuts a character in two and
// never lets a file name move the cursor.
TEST(BatchBarLine, FitsTheTerminalAndShowsNamesSafely) {
    struct Case {
        std::size_t done, total;
        std::vector<std::string> inFlight;
        std::size_t columns;
        std::string expected;
    };
    const std::string bar0 = std::string("[").append(30, '.').append("]   0%");
    const std::string bar50 = std::string("[").append(15, '#').append(15, '.').append("]  50%");
    const std::vector<Case> cases{
        {0, 4, {}, 80, "batch 0/4 " + bar0},
        {2, 4, {"a.png", "b.png"}, 80, "batch 2/4 " + bar50 + "  working on a.png, b.png"},
        {9, 4, {}, 80, "batch 4/4 [" + std::string(30, '#') + "] 100%"},  // more done than there are
        {2, 4, {"a\r\n\033b.png"}, 80, "batch 2/4 " + bar50 + "  working on a???b.png"},
        {2, 4, {"abcdef.png"}, 65, "batch 2/4 " + bar50 + "  working on abcd"},
        // "é" is two bytes: a cut between them takes the whole character off.
        {2, 4, {"ab\xc3\xa9.png"}, 64, "batch 2/4 " + bar50 + "  working on ab"},
        {2, 4, {}, 0, "b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(noctiva::cli::batchBarLine(c.done, c.total, c.inFlight, c.columns), c.expected) << c.columns << " columns";
}

}  // namespace
