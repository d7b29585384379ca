// Settings the module runs but that do nothing: the command says so in one line each and goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "CommandSupport.h"
#include "settings/SettingsText.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

using clitest::q;
using namespace noctiva::host;
namespace fs = std::filesystem;

namespace {

using clitest::moduleArgument;

// Keeps only the warning lines, in the order they were written. Error and report lines on stderr
// are dropped.
std::vector<std::string> warningLines(const std::string& err) {
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("noctiva: warning: ")) found.push_back(line);
    return found;
}

// The settings text is pasted into the command line as it stands. A leading "FOLDER/" is replaced
// with the test's scratch folder.
struct Case {
    const char* settings;
    std::vector<const char*> warnings;  // a piece of each expected line, in order
};
// Makes a failing case print as the command line it ran, rather than as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << "noctiva ... " << c.settings; }

class SettingsWarning : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        folder_ = hosttest::scratchFolder("settings-check");
        saveImage(folder_ / "in.png", hosttest::patternImage(24, 18, 3, 8, 5), FileFormat::Png);
        // The text starts with "vek ", but the misspelt entry name means no "ParameterN" entry is
        // found in it.
        std::ofstream(folder_ / "nothing.txt") << "vek  Paramter50 102 ";
        // Complete, as the module reads only complete texts as written ("Parameter5" alone would
        // match inside "Parameter50").
        noctiva::settings::ParameterValues values = noctiva::settings::defaultParameterValues();
        // Entry 50 is the one the mode555.txt case expects to be reported as step2.mode=555.
        values[50] = 555;
        std::ofstream(folder_ / "mode555.txt") << noctiva::settings::writeSettingsText(values);
    }
    fs::path folder_;
};

TEST_P(SettingsWarning, OneLineEachAndTheRunGoesAhead) {
    REQUIRE_REAL_MODULE();
    const Case& c = GetParam();
    std::string settings = c.settings;
    // Only the first "FOLDER/", which is 7 characters, is replaced.
    if (const std::size_t at = settings.find("FOLDER/"); at != std::string::npos)
        settings.replace(at, 7, folder_.string() + "/");
    const fs::path out = folder_ / "out.png";
    // Removing any earlier output means the exists check below proves that this run wrote the
    // file.
    fs::remove(out);
    const clitest::Outcome o =
        clitest::run(q(folder_ / "in.png") + " -o " + q(out) + " " + settings + moduleArgument());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::exists(out)) << "the run went ahead";
    const std::vector<std::string> found = warningLines(o.err);
    // The count must match exactly, so an unexpected extra warning fails, and an empty list
    // requires silence.
    ASSERT_EQ(found.size(), c.warnings.size()) << o.err;
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_NE(found[i].find(c.warnings[i]), std::string::npos) << found[i];
}

// Cases are named by their index, because the settings texts contain characters that are not valid
// in test names.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsWarning,
    ::testing::Values(
        Case{"--set step2.mode=555", {"step2.mode=555: step 2 has no such mode, so it passes the image on unchanged"}},
        Case{"--set step1.mode=99 --set step2.mode=8", {"step1.mode=99: step 1", "step2.mode=8: step 2"}},
        Case{"--set step3.mode=6 --set step4.mode=-1", {"step3.mode=6", "step4.mode=-1"}},
        Case{"--set step2.mode=-2147483648", {"step2.mode=-2147483648"}},
        Case{"--set step2.mode=9 --set step2.preset9=4", {"step2.preset9=4: mode 9 of step 2 has presets 0 to 3"}},
        Case{"--set step1.mode=3 --set step1.preset3=-1", {"step1.preset3=-1: mode 3 of step 1 has presets 0 to 4"}},
        Case{"--par1-file FOLDER/mode555.txt", {"step2.mode=555: step 2"}},
        Case{"--par1 'vek  no entries at all'",
             {"--par1: no \"ParameterN\" entry found in the text, so the module keeps its defaults"}},
        Case{"--par1 'Parameter50 102'", {"--par1: the text does not start with \"vek \", so the module ignores it"}},
        Case{"--par1-file FOLDER/nothing.txt --set step2.mode=102",
             {"nothing.txt: no \"ParameterN\" entry found in the text, so the module keeps its defaults (only the "
              "--set values change anything)"}},
        // What works, or bypasses on purpose, says nothing.
        Case{"", {}}, Case{"--preset wavelet", {}}, Case{"--preset rank", {}}, Case{"--set step2.mode=0", {}},
        Case{"--set step1.mode=102 --set step2.mode=9 --set step2.preset9=3 --set step4.mode=5", {}},
        Case{"--set step1.mode=3 --set step1.preset3=4", {}},
        // A partial text is read as the module reads it: each name as plain text after the last.
        Case{"--par1 'vek  Parameter50 555 '",
             {"--par1: the module reads \"Parameter50\" as Parameter5 (step4.gradientLevel3) = 0, as it finds"}},
        Case{"--par1 'vek  Parameter57 3 ' --set step2.mode=1", {"\"Parameter57\" as Parameter5 (step4.gradientLevel3) = 7"}},
        Case{"--par1 'vek  Parameter5 0  Parameter50 102 '", {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

// Two inputs with the same faulty setting must give one warning for the batch. With --quiet,
// stderr must stay completely empty.
TEST(SettingsWarningRun, OncePerBatchAndNotWhenQuiet) {
    REQUIRE_REAL_MODULE();
    const fs::path folder = hosttest::scratchFolder("settings-check-batch");
    for (const char* name : {"a.png", "b.png"})
        saveImage(folder / name, hosttest::patternImage(20, 10, 3, 8, 2), FileFormat::Png);
    fs::create_directories(folder / "out");
    // The trailing slash gives the output folder rather than a single file.
    const std::string inputs = q(folder / "a.png") + " " + q(folder / "b.png") + " -o " + q(folder / "out") + "/";
    clitest::Outcome o = clitest::runOk(inputs + " --set step2.mode=555" + moduleArgument());
    EXPECT_EQ(warningLines(o.err).size(), 1u) << o.err;
    o = clitest::runOk(inputs + " --set step2.mode=555 --quiet" + moduleArgument());
    EXPECT_EQ(o.err, "");
}

// Steps of this kind are not checked when the fake module runs, so a bad mode causes no warning.
TEST(SettingsWarningRun, AnotherModuleGetsNoWarningAboutNoctivasSteps) {
    const fs::path folder = hosttest::scratchFolder("settings-check-fake");
    saveImage(folder / "in.png", hosttest::patternImage(8, 8, 3, 8), FileFormat::Png);
    const clitest::Outcome o = clitest::runOk(q(folder / "in.png") + " -o " + q(folder / "out.png") +
                                            " --set step2.mode=555" + clitest::fakeModule());
    EXPECT_EQ(o.err, "");
}

// The unknown step9 makes the run fail with status 1, and no warning lines come with that error.
TEST(SettingsWarningRun, AnErrorInTheOptionsComesAloneWithoutWarnings) {
    const clitest::Outcome o = clitest::run("nowhere.png -o x.png --set step2.mode=555 --set step9.mode=1" + moduleArgument());
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(warningLines(o.err).empty()) << o.err;
}

}  // namespace
