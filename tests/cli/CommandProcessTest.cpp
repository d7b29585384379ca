// The built noctiva command as a user runs it, on small generated files; its warnings about
// settings that do nothing; what the package installs beside it (manual page, bash completion)
// and the README, against the facts they quote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "CommandSupport.h"
#include "Options.h"
#include "Texts.h"
#include "settings/Presets.h"
#include "settings/SettingsText.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"
#include "noctiva/host/Job.h"
#include "noctiva/host/Module.h"
#include "support/NoisyImage.h"

using namespace noctiva::host;
using clitest::lines;
using clitest::moduleArgument;
using clitest::q;
using clitest::run;
using clitest::runOk;
namespace fs = std::filesystem;

namespace {

// The module reads every entry we build and writes them back: its text is the one we composed, the
// later of two --set winning. A --set that changes nothing changes nothing, not even the module's
// saturation of another entry.
// What a run of `in` with `settings` gives, its output and text kept beside it as NAME.png and
// NAME.txt: the result line, the picture and the text --save-par1 keeps.
struct Saved {
    std::string line;
    Image image;
    std::string text;
};

Saved saved(const fs::path& in, const std::string& name, const std::string& settings,
            const std::string& module = moduleArgument()) {
    const fs::path png = in.parent_path() / (name + ".png"), txt = in.parent_path() / (name + ".txt");
    const clitest::Outcome o = runOk(q(in) + " -o " + q(png) + settings + " --save-par1 " + q(txt) + module);
    return {o.out, loadImage(png).image, clitest::readFile(txt)};
}

TEST(Command, SettingsReachTheModuleExactly) {
    REQUIRE_REAL_MODULE();
    const fs::path in = hosttest::scratchFolder("set") / "in.png";
    saveImage(in, hosttest::patternImage(16, 12, 3, 8), FileFormat::Png);
    using noctiva::settings::writeSettingsText;
    const noctiva::settings::ParameterValues defaults = noctiva::settings::defaultParameterValues();
    noctiva::settings::ParameterValues expected = defaults;
    expected[50] = 102;
    expected[49] = 3;
    expected[57] = 4;
    EXPECT_EQ(saved(in, "preset", " --preset wavelet --set step2.preset9=2 --set Parameter57=4 --set step2.preset9=3").text,
              writeSettingsText(expected));

    std::string text = writeSettingsText(defaults);
    const std::string entry = " Parameter36 " + std::to_string(defaults[36]) + " ";
    text.replace(text.find(entry), entry.size(), " Parameter36 99999999999 ");
    const Saved alone = saved(in, "alone", " --par1 '" + text + "'");
    EXPECT_NE(alone.text.find(" Parameter36 2147483647 "), std::string::npos) << alone.text;
    const Saved set = saved(in, "set", " --par1 '" + text + "' --set Parameter0=" + std::to_string(defaults[0]));
    EXPECT_EQ(set.text, alone.text);
    EXPECT_EQ(set.image, alone.image);
}

// --auto's result line gives its choice as options that run the same settings again, and a --set
// given with --auto goes on top of the choice.
TEST(Command, AutoNamesItsChoiceAsOptionsThatRepeatIt) {
    REQUIRE_REAL_MODULE();
    const fs::path in = hosttest::scratchFolder("auto") / "in.png";
    saveImage(in, hosttest::patternImage(64, 48, 3, 8), FileFormat::Png);
    for (const std::string set : {"", " --set step2.mode=101"}) {
        const auto [line, image, chosen] = saved(in, "auto", " --auto" + set);
        const std::size_t at = line.find(": --");
        ASSERT_NE(line.find(", auto at noise "), std::string::npos) << line;
        ASSERT_NE(at, std::string::npos) << line;
        const std::string options = line.substr(at + 2, line.find('\n') - at - 2);
        EXPECT_EQ(saved(in, "again", " " + options + set).text, chosen) << options;
        if (!set.empty()) {
            EXPECT_NE(chosen.find(" Parameter50 101 "), std::string::npos) << chosen;
        }
    }
}

// Settings left out are chosen from the noise, as --auto chooses them (the result line and the
// text --save-par1 keeps alike); --preset default is the module's own, as a job without settings
// runs it; --set or --dres alone keep the module's settings as the base, and so does another
// module. A picture too small to measure runs the module's own settings, and says so.
TEST(Command, NoSettingsRunAsAutoAndPresetDefaultAsTheModule) {
    REQUIRE_REAL_MODULE();
    const fs::path folder = hosttest::scratchFolder("no-settings");
    const struct {
        const char* name;
        int width, height, depth;
        const char* given;
        const char* same;  // the options that give the same file and text; none: the module's own
    } rows[] = {
        {"none", 211, 16 * 7 + 5, 8, "", " --auto"},
        {"none16", 97, 16 * 4 + 9, 16, "", " --auto"},
        {"tiny", 40, 30, 8, "", " --auto"},
        {"tiny alone", 40, 30, 8, "", nullptr},
        {"default", 211, 16 * 7 + 5, 8, " --preset default", nullptr},
        {"set alone", 97, 70, 8, " --set step2.mode=101", " --preset default --set step2.mode=101"},
        {"dres alone", 97, 70, 8, " --dres 0", " --preset default --dres 0"},
    };
    const Module module = loadFilterModule(NOCTIVA_MODULE_PATH);
    for (const auto& row : rows) {
        const fs::path in = folder / (std::string(row.name) + ".png");
        saveImage(in, hosttest::patternImage(row.width, row.height, 3, row.depth, 5), FileFormat::Png);
        const auto [line, image, text] = saved(in, std::string(row.name) + "-given", row.given);
        EXPECT_EQ(line.find(", auto") != std::string::npos, std::string(row.given).empty()) << row.name << ": " << line;
        if (row.width < 48) {
            EXPECT_NE(line.find(", auto, no noise measurable: --preset default"), std::string::npos) << line;
        }
        if (row.same) {
            const auto [sameLine, sameImage, sameText] = saved(in, std::string(row.name) + "-same", row.same);
            EXPECT_EQ(image, sameImage) << row.name;
            EXPECT_EQ(text, sameText) << row.name;
            EXPECT_EQ(line.substr(line.find(" s")), sameLine.substr(sameLine.find(" s"))) << row.name;
            continue;
        }
        Job job;
        job.input = in;
        job.output = folder / (std::string(row.name) + "-module.png");
        const JobReport report = runJob(module, job);
        ASSERT_TRUE(report.ok()) << report.message();
        EXPECT_EQ(image, loadImage(job.output).image) << row.name;
        EXPECT_EQ(text, report.par1Out) << row.name;
    }
    // Another module without settings gets none, as before.
    const std::string fake = saved(folder / "none.png", "fake", "", clitest::fakeModule()).text;
    EXPECT_TRUE(fake.ends_with("got=")) << fake;
}

TEST(Command, ComparePictureShowsBeforeAndAfter) {
    REQUIRE_REAL_MODULE();
    const fs::path folder = hosttest::scratchFolder("compare");
    saveImage(folder / "in.tif", hosttest::patternImage(64, 48, 4, 16), FileFormat::Tiff);
    runOk(q(folder / "in.tif") + " -o " + q(folder / "out.tif") + " --compare " + q(folder / "side.png") +
          " --compare-crop 8,8,40,30" + moduleArgument());
    LoadedImage picture = loadImage(folder / "side.png");
    const Image& side = picture.image;
    EXPECT_EQ(std::tuple(picture.format, side.depth, side.channels, side.width, side.height),
              std::tuple(FileFormat::Png, 8, 3, 2 * 40 + 2, 30));

    runOk(q(folder / "in.tif") + " -o " + q(folder / "out2.tif") + " --compare " + q(folder / "split.png") +
          " --compare-layout split" + moduleArgument());
    const Image split = loadImage(folder / "split.png").image;
    EXPECT_EQ(std::pair(split.width, split.height), std::pair(64, 48));
}

TEST(Command, EveryErrorIsOneLineWithTheFileAndLeavesNoOutput) {
    const fs::path folder = hosttest::scratchFolder("errors");
    saveImage(folder / "in.png", hosttest::patternImage(6, 6, 3, 8), FileFormat::Png);
    std::ofstream(folder / "junk.png") << "junk";
    std::ofstream(folder / "wide.png", std::ios::binary) << clitest::claimingPng(32768, 1);
    std::ofstream(folder / "tall.png", std::ios::binary) << clitest::claimingPng(1, 40000);
    std::ofstream(folder / "zero.png", std::ios::binary) << clitest::claimingPng(0, 5);
    // A JPEG cut off in its pixels: its header reads, its rows do not.
    saveImage(folder / "cut.jpg", hosttest::patternImage(300, 400, 3, 8), FileFormat::Jpeg);
    fs::resize_file(folder / "cut.jpg", fs::file_size(folder / "cut.jpg") / 2);
    fs::create_directories(folder / "adir");
    ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    saveImage(folder / "rgba.png", hosttest::patternImage(16, 16, 4, 8), FileFormat::Png);

    const std::string in = q(folder / "in.png"), out = " -o " + q(folder / "out.png");
    const std::string noModule = "noctiva: /nonexistent.so: cannot load module: no such file\n";
    struct Case {
        std::string arguments;
        std::string expected;  // part of the single stderr line, or all of it when it ends the line
        std::string module = moduleArgument();
    };
    const Case cases[] = {
        {q(folder / "missing.png") + out, (folder / "missing.png").string() + ": cannot open"},
        {q(folder / "adir") + out, "adir: is a directory"},
        {q(folder / "junk.png") + out, "junk.png: not a PNG, TIFF or JPEG file"},
        {q(folder / "wide.png") + out, "wide.png: "},
        {q(folder / "tall.png") + out, "tall.png: "},
        {q(folder / "zero.png") + out, "zero.png: "},
        {in + out + " --selection 4,4,3,3", "in.png: selection 4,4,3,3 lies outside the 6 x 6 image"},
        {in + out + " --selection -1,0,2,2", "selection -1,0,2,2 lies outside"},
        {in + out + " --selection 0,0,0,2", "has no area"},
        {in + out + " --selection 1,2", "is not X,Y,W,H"},
        // Module failures, told by the fake module, carry the code and its meaning.
        {in + out + " --par1 fail=-108", "-108 (out of memory)", clitest::fakeModule()},
        {in + out + " --par1 fail=-30101", "in.png: module failed in Continue with -30101 (image mode not supported by the filter)",
         clitest::fakeModule()},
        {q(folder / "cut.jpg") + out, (folder / "cut.jpg").string() + ": broken JPEG file", clitest::fakeModule()},
        // The file is opened before the module is loaded; the module's failure still comes first and alone.
        {in + out + " --module /nonexistent.so", noModule, ""},
        {q(folder / "cut.jpg") + out + " --module /nonexistent.so", noModule, ""},
        {q(folder / "junk.png") + out + " --module /nonexistent.so", noModule, ""},
        {in + out + " --compare " + q(folder / "c.png") + " --compare-crop 5,5,2,2", "compare crop 5,5,2,2 lies outside"},
        {in + out + " --compare " + q(folder / "c.jpg"), "c.jpg: the compare picture is a PNG file"},
        {in + " -o " + q(folder / "out.gif"), "out.gif: unsupported output format"},
        // Alpha cannot go into a JPEG: refused, not dropped.
        {q(folder / "rgba.png") + " -o " + q(folder / "rgba.jpg"), "alpha", clitest::fakeModule()},
        {in + out + " --keep icc,gps", "\"gps\" (valid: icc, exif, xmp, iptc, text, all, none)"},
        {in + out + " --keep ''", "(valid: icc, exif, xmp, iptc, text, all, none)"},
        {in + out + " --keep exif,", "(valid: icc, exif, xmp, iptc, text, all, none)"},
        {in + out + " --strip --keep icc", "--strip"},
        {in + out + " --par1 'no signature' --set step2.mode=1", "starting with \"vek \""},
        {in + out + " --set step9.mode=1", "unknown parameter \"step9.mode\""},
        {in + out + " --preset wavelet --par1 'vek '", "excludes"},
        {in + out + " --preset nonesuch", "unknown preset \"nonesuch\""},
        {in + out + " --par1-file " + q(folder / "nofile"), "nofile: cannot read file"},
        // A FIFO would hang the read, /dev/zero never end it.
        {in + out + " --par1-file " + q(folder / "fifo.txt"), "fifo.txt: cannot read file: not a regular file"},
        {in + out + " --par1-file /dev/zero", "/dev/zero: cannot read file: not a regular file"},
        {"- -" + out, "standard input (\"-\") can be read only once"},
        {"- --in-place", "--in-place cannot write back to standard input"},
        {"- -o .", "-o must name the output file"},
        {in + " -o - --save-par1 -", "only one output can go to standard output"},
        {in + out + " --format jpeg2000", "--format \"jpeg2000\" is not one of png, tif"},
        // Outputs that name too little or too much.
        {in, "-o OUT is required"},
        {out, "no input image"},
        {in + " --in-place" + out, "--in-place and -o exclude each other"},
        {in + " " + q(folder / "junk.png") + " -o " + q(folder / "adir") + " --compare " + q(folder / "c.png"),
         "--compare and --save-par1 take a single input"},
    };
    for (const Case& c : cases) clitest::expectRefused(folder, c.arguments + c.module, c.expected, 1);
    // Modules that are no filters.
    std::ofstream(folder / "text.so") << "not a library";
    ASSERT_EQ(::mkfifo((folder / "fifo.so").c_str(), 0600), 0);  // the loader would wait on it
    for (const fs::path& module : {folder / "text.so", folder / "in.png", folder / "none.so", folder / "fifo.so"}) {
        const clitest::Outcome o = run(in + out + " --module " + q(module));
        EXPECT_EQ(o.status, 1) << module;
        EXPECT_EQ(o.err.rfind("noctiva: " + module.string() + ": ", 0), 0u) << o.err;
        EXPECT_EQ(lines(o.err), 1u) << o.err;
        EXPECT_FALSE(fs::exists(folder / "out.png"));
    }
}

TEST(Command, HelpDescribesEveryOptionOnItsLine) {
    const clitest::Outcome o = runOk("--help");
    CLI::App app;
    noctiva::cli::CommandOptions options;
    noctiva::cli::defineOptions(app, options);
    std::size_t checked = 0;
    for (const CLI::Option* option : app.get_options()) {
        const std::string name = option->get_name(false, true);  // "-o,--output", "--set", "inputs"
        if (name == "-h,--help") continue;
        const std::size_t at = o.out.find("\n  " + name + " ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << o.out;
        const std::string line = o.out.substr(at + 1, o.out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find(option->get_description()), std::string::npos) << name << ": " << line;
        ++checked;
    }
    EXPECT_GE(checked, 19u);
    EXPECT_NE(o.out.find("info"), std::string::npos);
}

// The README's text between the lines `begin` and `end`; a note when either is missing.
std::string readmeBetween(const std::string& begin, const std::string& end) {
    const std::string readme = clitest::readFile(NOCTIVA_README_PATH);
    const std::size_t from = readme.find(begin + "\n"), to = readme.find(end);
    if (from == std::string::npos || to == std::string::npos) return "README lacks " + begin + " or " + end;
    return readme.substr(from + begin.size() + 1, to - from - begin.size() - 1);
}

TEST(Command, ReadmeParameterTableIsTheCommandsListing) {
    const clitest::Outcome o = runOk("--list-parameters");
    EXPECT_EQ(lines(o.out), kShadowParameterCount + 2);
    EXPECT_EQ(readmeBetween("<!-- parameters: noctiva --list-parameters -->", "<!-- end of parameters -->"), o.out)
        << "regenerate the README table with build/host/noctiva --list-parameters";
}

// The names are the completion's business; the listing shows what each changes.
TEST(Command, ListsPresetsWithTheirChanges) {
    EXPECT_NE(runOk("--list-presets").out.find("step2.mode=102"), std::string::npos);
}

TEST(Command, InfoPrintsWhatTheModuleDeclares) {
    REQUIRE_REAL_MODULE();
    clitest::Outcome o = runOk("info " + q(NOCTIVA_MODULE_PATH));
    for (const char* expected : {"\"Noctiva...\"", "'8BFM' (filter)", "\"**Hidden**\" (hidden", "4.0", "ENTRYPOINT",
                                 "RGB 8-bit", "RGB 16-bit", "'par1' \"Parameter 1\", type 'TEXT'"})
        EXPECT_NE(o.out.find(expected), std::string::npos) << expected << "\n" << o.out;
    o = run("info " + q(FAKE_MODULE_PATH));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("no PIPL resource"), std::string::npos) << o.err;
}

// Settings that read past the tile margins get one warning line naming the setting, and only when the
// image is more than one tile; the run itself goes on.
TEST(Command, WarnsOnceAboutSettingsThatReadPastTheTileMargins) {
    REQUIRE_REAL_MODULE();
    const fs::path folder = hosttest::scratchFolder("seam");
    saveImage(folder / "wide.png", hosttest::patternImage(260, 30, 3, 8, 5), FileFormat::Png);
    saveImage(folder / "one.png", hosttest::patternImage(250, 30, 3, 8, 5), FileFormat::Png);
    const std::string wide = " --set step2.mode=2 --set step2.lumaMedianRadius=60" + moduleArgument();
    const clitest::Outcome warned = runOk(q(folder / "wide.png") + " -o " + q(folder / "a.png") + wide);
    EXPECT_EQ(lines(warned.err), 1u) << warned.err;
    EXPECT_NE(warned.err.find("warning: step2.lumaMedianRadius 60 reads 60 pixels"), std::string::npos) << warned.err;
    // The command hands the warning the image's size: a single tile has no seams. (The default
    // settings never warn: the batch tests allow no line but the broken file's.)
    const clitest::Outcome oneTile = runOk(q(folder / "one.png") + " -o " + q(folder / "b.png") + wide);
    EXPECT_EQ(oneTile.err, "");
}

// --- Settings that do nothing: one warning line each, and the run goes on --------------------------

std::vector<std::string> warningLines(const std::string& err) {
    std::vector<std::string> found;
    std::istringstream text(err);
    for (std::string line; std::getline(text, line);)
        if (line.starts_with("noctiva: warning: ")) found.push_back(line);
    return found;
}

struct WarningCase {
    const char* settings;
    std::vector<const char*> warnings;  // a piece of each expected line, in order
};
void PrintTo(const WarningCase& c, std::ostream* out) { *out << "noctiva ... " << c.settings; }

class SettingsWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(SettingsWarning, OneLineEachAndTheRunGoesAhead) {
    REQUIRE_REAL_MODULE();
    const WarningCase& c = GetParam();
    const fs::path folder = hosttest::scratchFolder("settings-check");
    saveImage(folder / "in.png", hosttest::patternImage(24, 18, 3, 8, 5), FileFormat::Png);
    std::ofstream(folder / "nothing.txt") << "vek  Paramter50 102 ";
    // Complete, as the module reads only complete texts as written ("Parameter5" alone would match
    // inside "Parameter50").
    noctiva::settings::ParameterValues values = noctiva::settings::defaultParameterValues();
    values[50] = 555;
    std::ofstream(folder / "mode555.txt") << noctiva::settings::writeSettingsText(values);
    std::string settings = c.settings;
    if (const std::size_t at = settings.find("FOLDER/"); at != std::string::npos) settings.replace(at, 7, folder.string() + "/");
    const clitest::Outcome o = runOk(q(folder / "in.png") + " -o " + q(folder / "out.png") + " " + settings + moduleArgument());
    EXPECT_TRUE(fs::exists(folder / "out.png")) << "the run went ahead";
    const std::vector<std::string> found = warningLines(o.err);
    ASSERT_EQ(found.size(), c.warnings.size()) << o.err;
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NE(found[i].find(c.warnings[i]), std::string::npos) << found[i];
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsWarning,
    ::testing::Values(
        WarningCase{"--set step2.mode=555", {"step2.mode=555: step 2 has no such mode, so it passes the image on unchanged"}},
        WarningCase{"--set step1.mode=99 --set step2.mode=8", {"step1.mode=99: step 1", "step2.mode=8: step 2"}},
        WarningCase{"--set step3.mode=6 --set step4.mode=-1", {"step3.mode=6", "step4.mode=-1"}},
        WarningCase{"--set step2.mode=-2147483648", {"step2.mode=-2147483648"}},
        WarningCase{"--set step2.mode=9 --set step2.preset9=4", {"step2.preset9=4: mode 9 of step 2 has presets 0 to 3"}},
        WarningCase{"--set step1.mode=3 --set step1.preset3=-1", {"step1.preset3=-1: mode 3 of step 1 has presets 0 to 4"}},
        WarningCase{"--par1-file FOLDER/mode555.txt", {"step2.mode=555: step 2"}},
        WarningCase{"--par1 'vek  no entries at all'",
                    {"--par1: no \"ParameterN\" entry found in the text, so the module keeps its defaults"}},
        WarningCase{"--par1 'Parameter50 102'", {"--par1: the text does not start with \"vek \", so the module ignores it"}},
        WarningCase{"--par1-file FOLDER/nothing.txt --set step2.mode=102",
                    {"nothing.txt: no \"ParameterN\" entry found in the text, so the module keeps its defaults (only the "
                     "--set values change anything)"}},
        // What works, or bypasses on purpose, says nothing.
        WarningCase{"", {}}, WarningCase{"--preset wavelet", {}}, WarningCase{"--preset rank", {}},
        WarningCase{"--set step2.mode=0", {}},
        WarningCase{"--set step1.mode=102 --set step2.mode=9 --set step2.preset9=3 --set step4.mode=5", {}},
        WarningCase{"--set step1.mode=3 --set step1.preset3=4", {}},
        // A partial text is read as the module reads it: each name as plain text after the last.
        WarningCase{"--par1 'vek  Parameter50 555 '",
                    {"--par1: the module reads \"Parameter50\" as Parameter5 (step4.gradientLevel3) = 0, as it finds"}},
        WarningCase{"--par1 'vek  Parameter57 3 ' --set step2.mode=1",
                    {"\"Parameter57\" as Parameter5 (step4.gradientLevel3) = 7"}},
        WarningCase{"--par1 'vek  Parameter5 0  Parameter50 102 '", {}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Once per batch, never when quiet, never about another module, never beside an error in the options.
TEST(SettingsWarningRun, OncePerBatchOnlyForNoctivaAndNotBesideAnError) {
    const fs::path folder = hosttest::scratchFolder("settings-check-batch");
    for (const char* name : {"a.png", "b.png"}) saveImage(folder / name, hosttest::patternImage(20, 10, 3, 8, 2), FileFormat::Png);
    fs::create_directories(folder / "out");
    const std::string inputs = q(folder / "a.png") + " " + q(folder / "b.png") + " -o " + q(folder / "out") + "/";
    EXPECT_EQ(runOk(inputs + " --set step2.mode=555" + clitest::fakeModule()).err, "");
    const clitest::Outcome error = run("nowhere.png -o x.png --set step2.mode=555 --set step9.mode=1" + moduleArgument());
    EXPECT_EQ(error.status, 1);
    EXPECT_TRUE(warningLines(error.err).empty()) << error.err;
    REQUIRE_REAL_MODULE();
    clitest::Outcome o = runOk(inputs + " --set step2.mode=555" + moduleArgument());
    EXPECT_EQ(warningLines(o.err).size(), 1u) << o.err;
    o = runOk(inputs + " --set step2.mode=555 --quiet" + moduleArgument());
    EXPECT_EQ(o.err, "");
}

// --- What the package installs beside the command ----------------------------------------------

// Each "-x" or "--word" of the help text.
std::set<std::string> helpOptions(const std::string& help) {
    std::set<std::string> options;
    const std::regex option(R"((?:^|[\s,\[])(--?[A-Za-z][-A-Za-z0-9]*))");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
        options.insert((*it)[1]);
    return options;
}

// The paragraph of `option` in the manual page as `man` renders it, on one line.
std::string manualParagraph(const std::string& page, const std::string& option) {
    std::istringstream lines(page);
    std::string line, paragraph;
    std::size_t tagIndent = std::string::npos;
    while (std::getline(lines, line)) {
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) continue;
        const std::string text = line.substr(indent);
        if (tagIndent == std::string::npos) {
            if (text.rfind(option + " ", 0) == 0 || text == option) tagIndent = indent;
            continue;
        }
        if (indent <= tagIndent) break;  // the next option
        paragraph += (paragraph.empty() ? "" : " ") + text;
    }
    return paragraph;
}

bool containsWord(const std::string& text, const std::string& word) {
    const std::regex whole("(^|[^-A-Za-z0-9])" + std::regex_replace(word, std::regex(R"([-.])"), R"(\$&)") + "($|[^-A-Za-z0-9])");
    return std::regex_search(text, whole);
}

// The standard output of `script` run by bash.
std::string bash(const std::string& script) {
    const auto folder = hosttest::scratchFolder("completion");
    vek::testing::writeFile(folder / "script.sh", script);
    std::system(("bash " + q(folder / "script.sh") + " >" + q(folder / "out") + " 2>/dev/null </dev/null").c_str());
    return clitest::readFile(folder / "out");
}

std::string complete(const std::string& words) {
    return bash("source " + q(NOCTIVA_COMPLETION_PATH) + "\nCOMP_WORDS=(" + q(NOCTIVA_COMMAND_PATH) + " " + words +
                ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_noctiva\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n");
}

// The help, the manual page and the README quote the same facts; the page shows every option.
TEST(ManualPage, ShowsEveryOptionOfTheHelpAndQuotesTheFacts) {
    const std::string help = runOk("--help").out;
    const std::string page = bash("MANWIDTH=2000 LC_ALL=C.UTF-8 man -l " + q(NOCTIVA_MAN_PAGE_PATH) + "\n");
    ASSERT_NE(page.find("NAME"), std::string::npos) << "man could not render the page: " << page;
    const std::set<std::string> options = helpOptions(help);
    ASSERT_GE(options.size(), 20u) << "the help text was not read";
    for (const std::string& option : options) EXPECT_TRUE(containsWord(page, option)) << option << " is not in noctiva.1";
    EXPECT_TRUE(containsWord(page, "info")) << "the info subcommand";

    std::string table = "| option | values and defaults |\n|---|---|\n";
    for (const noctiva::cli::OptionFact& fact : noctiva::cli::optionFacts()) {
        table += "| `" + fact.option + "` | " + fact.text + " |\n";
        if (fact.option == "inputs") {
            // The help's first line and the manual's description.
            EXPECT_NE(help.substr(0, help.find('\n')).find(fact.text), std::string::npos) << help;
            EXPECT_NE(page.find("Images are " + fact.text + ","), std::string::npos) << fact.text;
            continue;
        }
        const std::size_t at = help.find("\n  " + fact.option + " ");
        ASSERT_NE(at, std::string::npos) << fact.option;
        EXPECT_NE(help.substr(at, help.find('\n', at + 1) - at).find(fact.text), std::string::npos)
            << fact.option << ": " << fact.text;
        EXPECT_NE(manualParagraph(page, fact.option).find(fact.text), std::string::npos)
            << fact.option << " in noctiva.1 should say: " << fact.text << "\nit says: " << manualParagraph(page, fact.option);
    }
    EXPECT_EQ(readmeBetween("<!-- option facts: noctiva's help -->", "<!-- end of option facts -->"), table);
}

TEST(BashCompletion, PresetsAndParameterNamesComeFromTheCommand) {
    EXPECT_EQ(complete("in.png --preset wa"), "wavelet\n");
    const std::string presets = complete("--preset ''");
    for (const noctiva::settings::Preset& p : noctiva::settings::presets())
        EXPECT_TRUE(containsWord(presets, p.name)) << p.name << " in:\n" << presets;
    EXPECT_EQ(complete("in.png --set step2.m"), "step2.mode=\n");
    const std::string names = complete("--set ''");
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 58) << names;
    EXPECT_TRUE(containsWord(names, "step4.blackLevel1=")) << names;
    EXPECT_EQ(complete("in.png --compare-l"), "--compare-layout\n");
    EXPECT_EQ(complete("--compare-layout s"), "side\nsplit\n");
}

TEST(Version, NamesTheVersionAndTheLibraries) {
    const clitest::Outcome o = runOk("--version");
    EXPECT_TRUE(std::regex_search(o.out, std::regex(std::string("^noctiva ") + NOCTIVA_VERSION + "\n"))) << o.out;
    for (const char* library : {"libpng 1.", "libtiff 4.", "zlib 1.", "CLI11 ", "module: "})
        EXPECT_NE(o.out.find(library), std::string::npos) << library << " in:\n" << o.out;
}

// --- `noctiva measure` on real files: the sigma it prints against the noise the files were made with

using namespace testsupport;

constexpr double kSigma = 6.0;

// Each file's overall luma and chroma, in the order printed.
std::vector<std::pair<double, double>> overallSigmas(const std::string& out) {
    return clitest::capturedPairs(out, R"(area\): luma ([0-9.]+), chroma ([0-9.]+))",
                                  [](const std::string& v) { return std::stod(v); });
}

// An 8-bit PNG and a 16-bit TIFF in one call: each within 15% of the noise it was made with.
TEST(MeasureCommand, PrintsTheNoiseOfEachFile) {
    const fs::path folder = hosttest::scratchFolder("files");
    constexpr int w = 480, h = 320;
    const fs::path png = folder / "noisy.png", tif = folder / "noisy 16.tif";
    saveImage(png, noisyImage(w, h, 8, texturedSceneOf(w, h), kSigma), FileFormat::Png);
    saveImage(tif, noisyImage(w, h, 16, texturedSceneOf(w, h), kSigma, 9), FileFormat::Tiff);

    const clitest::Outcome o = runOk("measure " + q(png) + " " + q(tif));
    EXPECT_NE(o.out.find(png.string() + ": 480 x 320, 8-bit"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(tif.string() + ": 480 x 320, 16-bit"), std::string::npos) << o.out;
    const auto sigmas = overallSigmas(o.out);
    ASSERT_EQ(sigmas.size(), 2u) << o.out;
    for (const auto& [luma, chroma] : sigmas) {
        EXPECT_NEAR(luma, lumaSigmaOf(kSigma), 0.15 * lumaSigmaOf(kSigma)) << o.out;
        EXPECT_NEAR(chroma, chromaSigmaOf(kSigma), 0.15 * chromaSigmaOf(kSigma)) << o.out;
    }
    // A header, the spread's verdict and six bands per file.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2 * (4 + 6)) << o.out;
    const std::string verdict = ", noise (texture reads above";
    const auto first = o.out.find(verdict);
    EXPECT_TRUE(first != std::string::npos && o.out.find(verdict, first + 1) != std::string::npos) << o.out;
    EXPECT_TRUE(o.err.empty()) << o.err;
}

// A file that cannot be read fails the command with its name; no file is a usage error.
TEST(MeasureCommand, RefusesWhatItCannotRead) {
    const fs::path folder = hosttest::scratchFolder("refused");
    const fs::path missing = folder / "missing.png", text = folder / "text.png";
    vek::testing::writeFile(text, "not a picture");
    for (const fs::path& file : {missing, text}) {
        const clitest::Outcome o = run("measure " + q(file));
        EXPECT_EQ(o.status, 1) << file;
        EXPECT_NE(o.err.find(file.string()), std::string::npos) << o.err;
    }
    EXPECT_NE(run("measure").status, 0);
}

}  // namespace
