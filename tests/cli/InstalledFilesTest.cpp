// What the package installs beside the command: the manual page covers every option of --help, the
// bash completion offers the presets and parameter names the command lists, --version answers.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "CommandSupport.h"
#include "host/TestSupport.h"

using clitest::q;

namespace {

// Each "-x" or "--word" of the help text.
std::set<std::string> helpOptions() {
    const clitest::Outcome help = clitest::run("--help");
    // EXPECT rather than ASSERT, since this helper returns a value; a help text that could not be
    // read then shows up as a failed size check in the caller.
    EXPECT_EQ(help.status, 0);
    std::set<std::string> options;
    // An option must follow the start of a line, whitespace, a comma or an opening bracket, so a
    // hyphen inside a word is not taken; group 1 keeps the option alone, so "[--jobs N]" yields
    // "--jobs" and "--preset=x" yields "--preset".
    const std::regex option(R"((?:^|[\s,\[])(--?[A-Za-z][-A-Za-z0-9]*))");
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it)
        options.insert((*it)[1]);
    return options;
}

// True only where no letter, digit or hyphen touches the word on either side, so "info" is not
// found in "information" and "--set" is not found in "--settings".
bool containsWord(const std::string& text, const std::string& word) {
    // Hyphens and dots in the word are escaped ($& is the matched character), so the dot of
    // "step2.mode" matches only a dot.
    const std::regex whole("(^|[^-A-Za-z0-9])" + std::regex_replace(word, std::regex(R"([-.])"), R"(\$&)") +
                           "($|[^-A-Za-z0-9])");
    return std::regex_search(text, whole);
}

// The command output of `script` run by bash, standard output only.
std::string bash(const std::string& script) {
    const auto folder = hosttest::scratchFolder("completion");
    const auto file = folder / "script.sh";
    vek::testing::writeFile(file, script);
    const auto out = folder / "out";
    // Standard error and standard input are cut off, and the exit status of bash is not checked;
    // only what lands in the out file counts.
    std::system(("bash " + q(file) + " >" + q(out) + " 2>/dev/null </dev/null").c_str());
    return clitest::readFile(out);
}

std::string complete(const std::string& words) {
    // COMP_CWORD points at the last word, so the completion acts on it; "--preset wa" gives three
    // words and index 2, and a trailing '' completes an empty word. Replies are sorted so that
    // expectations can be compared in a fixed order.
    return bash("source " + q(NOCTIVA_COMPLETION_PATH) + "\nCOMP_WORDS=(" + q(NOCTIVA_COMMAND_PATH) + " " + words +
                ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_noctiva\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n");
}

TEST(ManualPage, ShowsEveryOptionOfTheHelp) {
    // The wide MANWIDTH keeps lines from wrapping, so no option is split across two lines of the
    // rendered page.
    const std::string page = bash("MANWIDTH=2000 LC_ALL=C.UTF-8 man -l " + q(NOCTIVA_MAN_PAGE_PATH) + "\n");
    // Without the NAME heading the page was not rendered, and every option check below would fail
    // for a reason that does not explain the problem.
    ASSERT_NE(page.find("NAME"), std::string::npos) << "man could not render the page: " << page;
    const std::set<std::string> options = helpOptions();
    // Guards against an empty or cut-short help text, which would leave the loop below with
    // nothing to check.
    ASSERT_GE(options.size(), 20u) << "the help text was not read";
    for (const std::string& option : options) EXPECT_TRUE(containsWord(page, option)) << option << " is not in noctiva.1";
    // A subcommand has no leading hyphen, so the option scan never finds it.
    EXPECT_TRUE(containsWord(page, "info")) << "the info subcommand";
}

TEST(BashCompletion, PresetsAndParameterNamesComeFromTheCommand) {
    EXPECT_EQ(complete("in.png --preset wa"), "wavelet\n");
    const std::string presets = complete("--preset ''");
    for (const char* name : {"default", "chroma-strong", "impulse", "rank", "wavelet", "grade-grain"})
        EXPECT_TRUE(containsWord(presets, name)) << name << " in:\n" << presets;
    EXPECT_EQ(complete("in.png --set step2.m"), "step2.mode=\n");
    const std::string names = complete("--set ''");
    // One name per line; adding or removing a parameter changes this count.
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 58) << names;
    EXPECT_TRUE(containsWord(names, "step4.blackLevel1=")) << names;
    EXPECT_EQ(complete("in.png --compare-l"), "--compare-layout\n");
    EXPECT_EQ(complete("--compare-layout s"), "side\nsplit\n");
}

TEST(Version, NamesTheVersionAndTheLibraries) {
    const clitest::Outcome o = clitest::runOk("--version");
    // Without a multiline flag, ^ matches only at the start of the output, so the version must be
    // on the first line.
    EXPECT_TRUE(std::regex_search(o.out, std::regex(std::string("^noctiva ") + NOCTIVA_VERSION + "\n"))) << o.out;
    for (const char* library : {"libpng 1.", "libtiff 4.", "zlib 1.", "CLI11 "})
        EXPECT_NE(o.out.find(library), std::string::npos) << library << " in:\n" << o.out;
    EXPECT_NE(o.out.find("module: "), std::string::npos) << o.out;
}

}  // namespace
