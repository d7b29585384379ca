// One progress bar for a batch on several workers, as a person at a terminal sees it: drawn by the
// parent alone, never inside a report line, and nowhere when nobody is watching.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "CommandSupport.h"
#include "Progress.h"
#include "TerminalSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

namespace fs = std::filesystem;
using clitest::q;

namespace {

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
    std::vector<std::pair<int, int>> counts;
    const std::regex bar(R"(\rbatch (\d+)/(\d+) \[[#.]{30}\] +\d+%)");
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), bar); it != std::sregex_iterator(); ++it)
        counts.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    return counts;
}

std::string fileName(int i) {
    std::string name = "f";  // built up in place: GCC 12 warns wrongly about "f" + string&&
    name += std::to_string(i);
    name += ".png";
    return name;
}

struct BatchCase {
    const char* name;
    std::vector<std::string> extra;
    bool onTerminal;
    bool barShown;
    bool reportShown;
};

class BatchProgress : public ::testing::TestWithParam<BatchCase> {};

TEST_P(BatchProgress, OneBarForTheBatchAndWholeReportLinesInInputOrder) {
    const BatchCase& c = GetParam();
    if (c.onTerminal) SKIP_WITHOUT_TERMINAL();
    const fs::path folder = hosttest::scratchFolder(std::string("batchbar-") + c.name);
    const fs::path out = folder / "out";
    fs::create_directories(out);
    // Six files, the fourth no image at all: its error line must keep its place too.
    constexpr int files = 6, broken = 3;
    std::vector<std::string> args;
    for (int i = 0; i < files; ++i) {
        const fs::path input = folder / fileName(i);
        if (i == broken)
            std::ofstream(input) << "\x89PNG but not really";
        else
            noctiva::host::saveImage(input, hosttest::patternImage(240 + 40 * i, 180, 3, 8, unsigned(i)),
                                     noctiva::host::FileFormat::Png);
        args.push_back(input.string());
    }
    args.insert(args.end(), {"-o", out.string(), "--jobs", "2", "--module", FAKE_MODULE_PATH});
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    std::string screen;
    int status = -1;
    if (c.onTerminal) {
        const clitest::TerminalRun r = clitest::runOnTerminal(args);
        screen = r.screen;
        status = r.status;
    } else {
        std::string arguments;
        for (const std::string& a : args) arguments += q(a) + " ";
        const clitest::Outcome o = clitest::run(arguments);
        screen = o.err + o.out;
        status = o.status;
        EXPECT_EQ(o.err.find('\r'), std::string::npos) << o.err;
    }
    EXPECT_EQ(status, 1) << screen;  // the broken file fails the run, as one by one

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
        EXPECT_TRUE(counts.empty()) << screen;
        EXPECT_EQ(screen.find("batch "), std::string::npos) << screen;
    }

    // What stays on the terminal: each file's line, whole and in input order, then the summary;
    // no bar left over, none inside a line. Quiet keeps only the error.
    std::vector<std::string> lines = renderedLines(screen);
    if (!c.onTerminal) {  // the two streams were captured apart: the errors came first
        lines.erase(lines.begin());
        lines.insert(lines.begin() + broken, renderedLines(screen).front());
    }
    std::vector<std::string> expected;
    for (int i = 0; i < files; ++i) {
        const std::string name = fileName(i);
        if (i == broken)
            expected.push_back("noctiva: " + (folder / name).string() + ": ");
        else if (c.reportShown)
            expected.push_back((out / name).string() + ": " + std::to_string(240 + 40 * i) + " x 180, 8-bit RGB, ");
    }
    ASSERT_EQ(lines.size(), expected.size() + (c.reportShown ? 1 : 0)) << screen;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << "line " << i << ": " << lines[i];
    if (c.reportShown) {
        EXPECT_EQ(lines.back(), "5 of 6 files processed, 1 failed");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchProgress,
    ::testing::Values(BatchCase{"terminal", {}, true, true, true},
                      BatchCase{"no_progress", {"--no-progress"}, true, false, true},
                      BatchCase{"quiet", {"-q"}, true, false, false},
                      BatchCase{"not_a_terminal", {}, false, false, true}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return std::string(info.param.name); });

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
        EXPECT_EQ(noctiva::cli::batchBarLine(c.done, c.total, c.inFlight, c.columns), c.expected)
            << c.columns << " columns";
}

}  // namespace
