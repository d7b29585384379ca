// The progress bar as a person sees it: the command on a pseudo-terminal.
#include <gtest/gtest.h>

#include <regex>

#include "CommandSupport.h"
#include "TerminalSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

namespace fs = std::filesystem;
using clitest::q;
using clitest::runOnTerminal;
using clitest::TerminalRun;

namespace {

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
        noctiva::host::saveImage(folder_ / "in.png", hosttest::patternImage(1000, 800, 3, 8),
                                 noctiva::host::FileFormat::Png);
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

TEST_F(ProgressOnTerminal, BarAdvancesAndEndsWithTheSummary) {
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
}

TEST_F(ProgressOnTerminal, TheWholeImagePathNamesEachPhaseInTurn) {
    SKIP_WITHOUT_TERMINAL();
    // The same run as a whole image: --compare needs both pictures whole.
    const TerminalRun r = runOnTerminal(args({"--compare", (folder_ / "compare.png").string()}));
    ASSERT_EQ(r.status, 0) << r.screen;
    // The summary comes after the writing, not after the filter.
    std::size_t previous = 0;
    for (const char* phase : {"in.png reading [", "in.png filtering [", "in.png writing [", "in.png done in"}) {
        const std::size_t at = r.screen.find(phase, previous);
        ASSERT_NE(at, std::string::npos) << phase << " after the previous phase in:\n" << r.screen;
        previous = at;
    }
}

TEST_F(ProgressOnTerminal, NoProgressAndQuietKeepTheTerminalClean) {
    SKIP_WITHOUT_TERMINAL();
    TerminalRun r = runOnTerminal(args({"--no-progress"}));
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_TRUE(percentsShown(r.screen).empty()) << r.screen;
    EXPECT_EQ(r.screen.find("done in"), std::string::npos);
    r = runOnTerminal(args({"--quiet"}));
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_EQ(r.screen, "");
}

TEST_F(ProgressOnTerminal, ProgressCanBeForcedWithoutTerminal) {
    std::string arguments;
    for (const std::string& a : args({"--progress"})) arguments += q(a) + " ";
    const clitest::Outcome o = clitest::runOk(arguments);
    EXPECT_FALSE(percentsShown(o.err).empty()) << o.err;
    EXPECT_NE(o.err.find("done in"), std::string::npos);
}

}  // namespace
