// What the command does to the files around its outputs, run as a user runs it: only regular files
// are replaced, links lead to their file, nothing of the user's is touched, modes are kept, and no
// temporary file outlives the run, not even an interrupted one. Batches shared out among worker
// processes, and images wider than the module's 16-bit rectangles.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "CommandSupport.h"
#include "host/TestSupport.h"
#include "noctiva/host/ImageFile.h"

using namespace noctiva::host;
using clitest::moduleArgument;
using clitest::q;
using clitest::run;
using clitest::runOk;
using clitest::temporariesIn;
namespace fs = std::filesystem;

namespace {

const std::string kFake = clitest::fakeModule();

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

fs::path smallInput(const fs::path& folder) {
    saveImage(folder / "in.png", hosttest::patternImage(12, 9, 3, 8), FileFormat::Png);
    return folder / "in.png";
}

TEST(OutputSafety, OnlyARegularFileIsReplaced) {
    const fs::path folder = hosttest::scratchFolder("kinds");
    const fs::path in = smallInput(folder);
    ASSERT_EQ(::mkfifo((folder / "fifo.png").c_str(), 0600), 0);
    const bool haveDevice = ::mknod((folder / "null.png").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
    fs::create_directories(folder / "dir.png");
    const std::string file = " -o " + q(folder / "ok.png");

    std::vector<std::pair<std::string, std::string>> cases = {
        {q(in) + " -o " + q(folder / "fifo.png"), "fifo.png: is a FIFO, not a regular file"},
        {q(in) + file + " --compare " + q(folder / "fifo.png"), "is a FIFO"},
        {q(in) + file + " --save-par1 " + q(folder / "fifo.png"), "is a FIFO"},
        {q(in) + file + " --save-par1 " + q(folder / "dir.png"), "is a folder"},
    };
    if (haveDevice) {
        cases.push_back({q(in) + " -o " + q(folder / "null.png"), "null.png: is a device"});
        cases.push_back({q(in) + file + " --save-par1 " + q(folder / "null.png"), "is a device"});
    }
    // The snapshot tells a FIFO or device ("special") from a file or folder put in its place.
    for (const auto& [arguments, expected] : cases) clitest::expectRefused(folder, arguments + kFake, expected, 1);
    if (!haveDevice) GTEST_SKIP() << "no device node could be made here; the FIFO and folder cases ran";
}

TEST(OutputSafety, InPlaceThroughALinkWritesTheLinkedFile) {
    const fs::path folder = hosttest::scratchFolder("link");
    fs::create_directories(folder / "real");
    const Image original = hosttest::patternImage(10, 7, 3, 8);
    saveImage(folder / "real" / "photo.png", original, FileFormat::Png);
    fs::create_symlink("real/photo.png", folder / "link.png");

    runOk(q(folder / "link.png") + " --in-place -q" + kFake);
    EXPECT_TRUE(fs::is_symlink(folder / "link.png")) << "the link stays a link";
    EXPECT_EQ(fs::read_symlink(folder / "link.png"), "real/photo.png");
    EXPECT_NE(loadImage(folder / "real" / "photo.png").image, original) << "the linked file got the result";
    EXPECT_EQ(hosttest::filesIn(folder), 2);
    EXPECT_EQ(hosttest::filesIn(folder / "real"), 1);

    // -o naming a link behaves the same; a link to nothing is refused.
    clitest::filterOk(folder / "real" / "photo.png", folder / "copy.png");
    fs::create_symlink("copy.png", folder / "tocopy.png");
    fs::create_symlink("missing.png", folder / "dangling.png");
    clitest::filterOk(folder / "real" / "photo.png", folder / "tocopy.png");
    EXPECT_TRUE(fs::is_symlink(folder / "tocopy.png"));
    EXPECT_EQ(loadImage(folder / "copy.png").image, original) << "inverted twice";
    const clitest::Outcome o = run(q(folder / "copy.png") + " -o " + q(folder / "dangling.png") + kFake);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("dangling.png: is a symbolic link to no file"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(folder / "missing.png"));
}

TEST(OutputSafety, PlantedPartLinksAreNotFollowedAndTheUsersPartFilesStay) {
    const fs::path folder = hosttest::scratchFolder("part");
    const fs::path in = smallInput(folder);
    std::ofstream(folder / "victim") << "precious";
    fs::create_symlink("victim", folder / "settings.txt.part");
    fs::create_symlink("victim", folder / "compare.png.part");
    std::ofstream(folder / "out.png.part") << "half a download";

    runOk(q(in) + " -o " + q(folder / "out.png") + " --save-par1 " + q(folder / "settings.txt") + " --compare " +
          q(folder / "compare.png") + kFake);
    EXPECT_EQ(clitest::readFile(folder / "victim"), "precious");
    EXPECT_TRUE(fs::is_symlink(folder / "settings.txt.part"));
    EXPECT_TRUE(fs::is_symlink(folder / "compare.png.part"));
    EXPECT_EQ(clitest::readFile(folder / "out.png.part"), "half a download");
    EXPECT_TRUE(fs::is_regular_file(folder / "settings.txt"));
    EXPECT_EQ(loadImage(folder / "out.png").image.width, 12);
    EXPECT_TRUE(temporariesIn(folder).empty());
}

TEST(OutputSafety, ModesAreKeptAndTheUmaskHonoured) {
    const fs::path folder = hosttest::scratchFolder("modes");
    const fs::path in = smallInput(folder);
    // The umask, and the mode of a new file under it.
    for (const auto& [umask, expected] : {std::pair{"022", 0644}, {"027", 0640}, {"077", 0600}, {"002", 0664}}) {
        fs::remove(folder / "new.png");
        fs::remove(folder / "new.txt");
        runOk(q(in) + " -o " + q(folder / "new.png") + " --save-par1 " + q(folder / "new.txt") + kFake,
              std::string("umask ") + umask + "; ");
        EXPECT_EQ(modeOf(folder / "new.png") & 07777, mode_t(expected)) << "umask " << umask;
        EXPECT_EQ(modeOf(folder / "new.txt") & 07777, mode_t(expected)) << "umask " << umask;
    }
    for (const mode_t kept : {mode_t(0600), mode_t(0640), mode_t(0604), mode_t(0755)}) {
        ASSERT_EQ(::chmod(in.c_str(), kept), 0);
        runOk(q(in) + " --in-place -q" + kFake, "umask 022; ");
        EXPECT_EQ(modeOf(in) & 07777, kept) << std::oct << kept;
    }
}

// Signals the child (with `group`, its whole process group) as soon as a file of its (whatever its
// name) appears in `folder`; false if none did.
bool signalMidWrite(pid_t child, int signal, const fs::path& folder, bool group = false) {
    const int before = hosttest::filesIn(folder);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (hosttest::filesIn(folder) > before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::kill(group ? -child : child, signal);
            return true;
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(child, SIGKILL);
    return false;
}

class Interrupted : public ::testing::TestWithParam<int> {};

TEST_P(Interrupted, ASignalMidWriteLeavesNoTemporaryFile) {
    const int signal = GetParam();
    const fs::path folder = hosttest::scratchFolder("signal" + std::to_string(signal));
    // Random 16-bit samples compress slowly: the write takes long enough to be caught.
    const Image original = hosttest::patternImage(1500, 1200, 3, 16, 5);
    saveImage(folder / "big.png", original, FileFormat::Png);
    const pid_t child =
        clitest::spawn({(folder / "big.png").string(), "--in-place", "-q", "--module", FAKE_MODULE_PATH});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(signalMidWrite(child, signal, folder)) << "the run ended before its write could be interrupted";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the signal still ends the run";
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(temporariesIn(folder).empty());
    EXPECT_EQ(hosttest::filesIn(folder), 1);
    EXPECT_EQ(loadImage(folder / "big.png").image, original) << "the input is as it was";
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(OutputSafety, WhatAKilledRunLeftIsCleanedByTheNextSaveThere) {
    const fs::path folder = hosttest::scratchFolder("kill9");
    saveImage(folder / "big.png", hosttest::patternImage(1500, 1200, 3, 16, 6), FileFormat::Png);
    const pid_t child = clitest::spawn(
        {(folder / "big.png").string(), "-o", (folder / "out.png").string(), "-q", "--module", FAKE_MODULE_PATH});
    ASSERT_TRUE(signalMidWrite(child, SIGKILL, folder));
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::vector<std::string> left = temporariesIn(folder);
    ASSERT_EQ(left.size(), 1u) << "SIGKILL cannot be caught: the file stays for now";

    // Fresh, it might belong to a run on another machine: kept. Ten minutes untouched with its
    // process gone, it is ours to remove.
    std::ofstream(folder / ".out.png.tmp-1-abcdef.kept") << "not our naming";
    clitest::filterOk(folder / "big.png", folder / "second.png");
    EXPECT_EQ(temporariesIn(folder), left);
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
    fs::last_write_time(folder / left[0], old);
    clitest::filterOk(folder / "big.png", folder / "second.png");
    EXPECT_TRUE(temporariesIn(folder).empty());
    EXPECT_TRUE(fs::exists(folder / ".out.png.tmp-1-abcdef.kept"));
}

// An output on an input (through any option, a symbolic or a hard link) or two outputs on one
// file: refused in one line with status 2 before anything is read or written.
TEST(OutputSafety, OutputsThatMeetAnInputOrEachOtherAreRefused) {
    const fs::path folder = hosttest::scratchFolder("clash");
    const fs::path in = smallInput(folder);
    fs::create_symlink("in.png", folder / "link.png");
    fs::create_hard_link(in, folder / "hard.png");
    for (const char* sub : {"a", "b", "out", "real"}) fs::create_directories(folder / sub);
    fs::create_symlink("real", folder / "linkdir");
    saveImage(folder / "a" / "x.png", hosttest::patternImage(8, 6, 3, 8, 1), FileFormat::Png);
    saveImage(folder / "a" / "x.tif", hosttest::patternImage(8, 6, 3, 8, 2), FileFormat::Tiff);
    saveImage(folder / "b" / "x.png", hosttest::patternImage(8, 6, 3, 8, 3), FileFormat::Png);
    const auto at = [&](const char* name) { return q(folder / name); };
    const std::string toOut = q(in) + " -o " + at("out.png");

    const std::pair<std::string, std::string> cases[] = {
        {toOut + " --save-par1 " + q(in), "in.png: --save-par1 would write over the input"},
        {toOut + " --compare " + q(in), "in.png: --compare would write over the input"},
        {toOut + " --save-par1 " + at("link.png"), "link.png: --save-par1 would write over the input"},
        {toOut + " --compare " + at("hard.png"), "hard.png: --compare would write over the input"},
        {toOut + " --save-par1 " + at("a/../in.png"), "would write over the input"},
        {q(in) + " -o " + at("hard.png"), "hard.png: this is the input; use --in-place"},
        {q(in) + " -o " + at("link.png"), "link.png: this is the input; use --in-place"},
        {q(in) + " --in-place --compare " + at("link.png"), "--in-place and --compare would both write this file"},
        {q(in) + " " + at("link.png") + " --in-place", "two inputs would both be written here"},
        {q(in) + " -o " + at("b.png") + " --compare " + at("b.png"), "b.png: -o and --compare would both write this file"},
        {toOut + " --compare " + at("c.png") + " --save-par1 " + at("c.png"), "--compare and --save-par1 would both"},
        {toOut + " --compare " + at("real/c.png") + " --save-par1 " + at("linkdir/c.png"), "would both write this file"},
        {toOut + " --save-par1 " + at("out.png"), "-o and --save-par1 would both write this file"},
        {at("a/x.png") + " " + at("b/x.png") + " -o " + at("out"), "two inputs would both be written here"},
        {at("a/x.png") + " " + at("a/x.tif") + " -o " + at("out/") + " --format jpg", "out/x.jpg: two inputs"},
        {toOut + " --par1-file " + at("s.png") + " --compare " + at("s.png"), "s.png: --compare would write over --par1-file"},
        {q(in) + " -o " + at("a/../in.png"), "in.png: this is the input; use --in-place"},
        {q(in) + " -o " + q(folder), "this is the input"},
    };
    for (const auto& [arguments, expected] : cases) clitest::expectRefused(folder, arguments + kFake, expected, 2);
    // Settings saved back to the file they were read from are no clash.
    std::ofstream(folder / "s.txt") << "vek ";
    runOk(toOut + " -q --par1-file " + at("s.txt") + " --save-par1 " + at("s.txt") + kFake);
}

// --format names the files of a folder output; a file name of another format is refused, never
// written with the wrong data.
TEST(OutputNames, FormatGivesAFolderOutputItsExtensionAndAClashingNameIsRefused) {
    const fs::path folder = hosttest::scratchFolder("format");
    saveImage(folder / "a.png", hosttest::patternImage(12, 9, 3, 8, 1), FileFormat::Png);
    saveImage(folder / "b.tiff", hosttest::patternImage(12, 9, 3, 8, 2), FileFormat::Tiff);
    const std::string inputs = q(folder / "a.png") + " " + q(folder / "b.tiff");
    fs::create_directories(folder / "jpg");
    runOk(inputs + " -o " + q(folder / "jpg") + " --format jpg -q" + kFake);
    EXPECT_EQ(hosttest::filesIn(folder / "jpg"), 2);
    EXPECT_EQ(loadImage(folder / "jpg" / "a.jpg").format, FileFormat::Jpeg);
    EXPECT_EQ(loadImage(folder / "jpg" / "b.jpg").format, FileFormat::Jpeg);
    fs::create_directories(folder / "tif");
    runOk(inputs + " -o " + q(folder / "tif") + " --format tif -q" + kFake);
    EXPECT_EQ(loadImage(folder / "tif" / "b.tiff").format, FileFormat::Tiff) << "a name of the format stays";
    EXPECT_EQ(loadImage(folder / "tif" / "a.tif").format, FileFormat::Tiff);
    runOk(q(folder / "a.png") + " -o " + q(folder / "plain") + " --format tif -q" + kFake);
    EXPECT_EQ(loadImage(folder / "plain").format, FileFormat::Tiff) << "no extension: --format decides";

    for (const auto& [arguments, expected] : {
             std::pair{q(folder / "a.png") + " -o " + q(folder / "x.png") + " --format jpg",
                       "x.png: a .png name for --format jpg data; name it x.jpg or leave --format out"},
             {q(folder / "a.png") + " -o " + q(folder / "x.TIF") + " --format png", "name it x.png"},
             {q(folder / "a.png") + " --in-place --format tif", "a.png: a .png name for --format tif data"},
         })
        clitest::expectRefused(folder, arguments + kFake, expected, 2);
}

// A missing output folder is made, as mkdir -p makes it, and said so; never through a link that
// leads nowhere.
TEST(OutputFolders, AMissingFolderIsMadeAndReported) {
    const fs::path folder = hosttest::scratchFolder("made");
    saveImage(folder / "a.png", hosttest::patternImage(12, 9, 3, 8, 1), FileFormat::Png);
    saveImage(folder / "b.png", hosttest::patternImage(12, 9, 3, 8, 2), FileFormat::Png);
    const std::string inputs = q(folder / "a.png") + " " + q(folder / "b.png");
    const std::string umask = "umask 027; ";

    clitest::Outcome o = runOk(inputs + " -o " + q(folder / "new" / "deeper/") + kFake, umask);
    EXPECT_EQ(o.err, "noctiva: made folder " + (folder / "new" / "deeper/").string() + "\n");
    EXPECT_EQ(hosttest::filesIn(folder / "new" / "deeper"), 2);
    EXPECT_EQ(modeOf(folder / "new") & 07777, mode_t(0750));
    EXPECT_EQ(modeOf(folder / "new" / "deeper") & 07777, mode_t(0750));
    // Several inputs mean a folder, with or without the slash; so does a file's missing folder.
    o = runOk(inputs + " -o " + q(folder / "cleaned") + kFake);
    EXPECT_EQ(o.err, "noctiva: made folder " + (folder / "cleaned/").string() + "\n");
    EXPECT_TRUE(fs::exists(folder / "cleaned" / "b.png"));
    o = runOk(q(folder / "a.png") + " -o " + q(folder / "one" / "a.png") + " --save-par1 " +
              q(folder / "two" / "s.txt") + kFake);
    EXPECT_NE(o.err.find("made folder " + (folder / "one/").string() + "\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("made folder " + (folder / "two/").string() + "\n"), std::string::npos) << o.err;
    EXPECT_TRUE(fs::exists(folder / "one" / "a.png"));
    EXPECT_EQ(runOk(q(folder / "a.png") + " -o " + q(folder / "quiet" / "a.png") + " -q" + kFake).err, "");
    EXPECT_EQ(runOk(inputs + " -o " + q(folder / "cleaned/") + kFake).err, "") << "made once";

    // A link to nowhere is not made into a folder; an image name for several inputs is no folder.
    fs::create_symlink("nowhere", folder / "dangling");
    fs::create_directories(folder / "real");
    fs::create_symlink("real", folder / "linked");
    for (const auto& [arguments, expected] : {
             std::pair{inputs + " -o " + q(folder / "dangling/"), "dangling: is a symbolic link to no folder"},
             {q(folder / "a.png") + " -o " + q(folder / "dangling" / "a.png"), "is a symbolic link to no folder"},
             {inputs + " -o " + q(folder / "out.png"), "out.png: several inputs need a folder; end -o with /"},
             {inputs + " -o " + q(folder / "a.png"), "several inputs need -o to name a folder"},
         })
        clitest::expectRefused(folder, arguments + kFake, expected, 1);
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
    // A link the user names is followed.
    o = runOk(q(folder / "a.png") + " -o " + q(folder / "linked" / "sub" / "a.png") + kFake);
    EXPECT_TRUE(fs::exists(folder / "real" / "sub" / "a.png"));
}

// --- Batches on worker processes ------------------------------------------------------------

// The result lines without their timings, which differ from run to run, and with one name for
// the output folders.
std::string withoutTimes(const std::string& text) {
    const std::string timeless = std::regex_replace(text, std::regex(R"(, [0-9]+\.[0-9]+ s)"), ", T s");
    return std::regex_replace(timeless, std::regex(R"(/out[0-9]/)"), "/out/");
}

// Several files at once give what one by one gives: the same bytes in every output, the same
// lines in the same order (a failing file in the middle included), the same exit status.
TEST(BatchWorkers, SameOutputsAndReportAsOneByOne) {
    const fs::path folder = hosttest::scratchFolder("same");
    std::vector<std::string> names;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "f" + std::to_string(i) + (i % 3 == 1 ? ".tif" : ".png");
        names.push_back(name);
        if (i == 3) {
            std::ofstream(folder / name) << "\x89PNG but not really";
            continue;
        }
        const Image image = hosttest::patternImage(300 + 37 * i, 260 + 11 * i, i % 2 ? 4 : 3, i % 3 == 1 ? 16 : 8, unsigned(i));
        saveImage(folder / name, image, i % 3 == 1 ? FileFormat::Tiff : FileFormat::Png);
    }
    std::string inputs;
    for (const std::string& n : names) inputs += q(folder / n) + " ";
    fs::create_directories(folder / "quiet");
    const clitest::Outcome quiet = run(inputs + "-o " + q(folder / "quiet") + " --jobs 2 -q" + moduleArgument());
    EXPECT_EQ(quiet.out, "") << "quiet: not even the summary";
    std::map<int, clitest::Outcome> outcomes;
    for (const int jobs : {1, 2, 3}) {
        const fs::path out = folder / ("out" + std::to_string(jobs));
        fs::create_directories(out);
        outcomes[jobs] = run(inputs + "-o " + q(out) + " --jobs " + std::to_string(jobs) + moduleArgument());
    }
    // One by one: the batch goes on past the broken file and fails at the end, in one error line.
    const clitest::Outcome& one = outcomes[1];
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(clitest::lines(one.err), 1u) << one.err;
    EXPECT_NE(one.err.find("f3.png: "), std::string::npos) << one.err;
    EXPECT_NE(one.out.find("6 of 7 files processed, 1 failed"), std::string::npos) << one.out;
    EXPECT_EQ(hosttest::filesIn(folder / "out1"), 6);
    EXPECT_EQ(loadImage(folder / "out1" / "f1.tif").image.channels, 4);
    for (const int jobs : {2, 3}) {
        SCOPED_TRACE("--jobs " + std::to_string(jobs));
        const clitest::Outcome& many = outcomes[jobs];
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(withoutTimes(many.out), withoutTimes(one.out));
        EXPECT_EQ(many.err, one.err);
        for (const std::string& n : names) {
            if (n == "f3.png") {
                EXPECT_FALSE(fs::exists(folder / ("out" + std::to_string(jobs)) / n));
                continue;
            }
            EXPECT_EQ(clitest::readFile(folder / ("out" + std::to_string(jobs)) / n), clitest::readFile(folder / "out1" / n)) << n;
        }
    }
}

// A worker that dies fails its own file only; the batch goes on with a fresh worker.
TEST(BatchWorkers, AWorkerThatDiesFailsOnlyItsFile) {
    const fs::path folder = hosttest::scratchFolder("crash");
    fs::create_directories(folder / "out");
    std::string inputs;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i) + ".png";
        saveImage(folder / name, hosttest::patternImage(i == 1 ? 77 : 40 + i, 30, 3, 8, unsigned(i)), FileFormat::Png);
        inputs += q(folder / name) + " ";
    }
    // A sanitizer build would turn the crash into its own report and an abort.
    const clitest::Outcome o = run(inputs + "-o " + q(folder / "out") + " --jobs 2 --par1 crashwidth=77" + clitest::fakeModule(),
                                   "ASAN_OPTIONS=\"$ASAN_OPTIONS:handle_segv=0\" ");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "noctiva: " + (folder / "f1.png").string() +
                         ": the worker process was ended by signal 11 (Segmentation fault)\n");
    EXPECT_NE(o.out.find("4 of 5 files processed, 1 failed"), std::string::npos) << o.out;
    EXPECT_EQ(hosttest::filesIn(folder / "out"), 4);
    EXPECT_TRUE(temporariesIn(folder / "out").empty());
}

class BatchInterrupted : public ::testing::TestWithParam<bool> {};

// Ctrl-C reaches the whole process group; a signal to the command alone ends its workers too.
// Either way no temporary file stays behind, and what is in place is whole.
TEST_P(BatchInterrupted, NoTemporaryFileStaysBehind) {
    const bool wholeGroup = GetParam();
    const fs::path folder = hosttest::scratchFolder(wholeGroup ? "group" : "parent");
    fs::create_directories(folder / "out");
    std::vector<std::string> arguments;
    for (int i = 0; i < 4; ++i) {
        // Random 16-bit samples compress slowly: the writes take long enough to be caught.
        const fs::path file = folder / ("big" + std::to_string(i) + ".png");
        saveImage(file, hosttest::patternImage(1000, 800, 3, 16, unsigned(i)), FileFormat::Png);
        arguments.push_back(file.string());
    }
    for (const char* a : {"-o", "", "--jobs", "2", "-q", "--module", FAKE_MODULE_PATH}) arguments.emplace_back(a);
    arguments[5] = (folder / "out").string() + "/";
    const pid_t child = clitest::spawn(arguments, true);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(signalMidWrite(child, SIGINT, folder / "out", wholeGroup)) << "no write to interrupt";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    // The workers end on their own signal; give them a moment.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::kill(-child, 0) == 0 && std::chrono::steady_clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(-child, 0), 0) << "a worker outlived the command";
    EXPECT_TRUE(temporariesIn(folder / "out").empty());
    for (const auto& e : fs::directory_iterator(folder / "out")) EXPECT_NO_THROW(loadImage(e.path())) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Signal, BatchInterrupted, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ToTheGroup" : "ToTheCommandOnly"; });

// 33000 pixels wide: filtered in windows. The module cuts tiles the same way in an image that
// starts on its grid, so the left and right parts run on their own give the same pixels, up to
// the last tile each of them cuts differently.
TEST(WideImage, BeyondTheModulesRectanglesRunsEndToEnd) {
    REQUIRE_REAL_MODULE();
    const fs::path folder = hosttest::scratchFolder("wide");
    const Image wide = hosttest::patternImage(33000, 64, 3, 8, 4);
    saveImage(folder / "wide.png", wide, FileFormat::Png);
    const clitest::Outcome o = runOk(q(folder / "wide.png") + " -o " + q(folder / "out.png") + moduleArgument());
    EXPECT_NE(o.out.find("33000 x 64, 8-bit RGB"), std::string::npos) << o.out;
    const Image result = loadImage(folder / "out.png").image;
    ASSERT_EQ(result.width, 33000);

    struct Part {
        int begin, end, firstSame, endSame;
    };
    // 16800 is a multiple of the tile size and of every grid the module keeps on image coordinates.
    for (const Part part : {Part{0, 16000, 0, 15800}, Part{16800, 33000, 17000, 33000}}) {
        Image piece(part.end - part.begin, wide.height, 3, 8);
        for (int y = 0; y < wide.height; ++y)
            for (int x = part.begin; x < part.end; ++x)
                for (int c = 0; c < 3; ++c) piece.set(x - part.begin, y, c, wide.at(x, y, c));
        saveImage(folder / "piece.png", piece, FileFormat::Png);
        runOk(q(folder / "piece.png") + " -o " + q(folder / "piece-out.png") + moduleArgument());
        const Image filtered = loadImage(folder / "piece-out.png").image;
        std::size_t differ = 0, changed = 0;
        for (int y = 0; y < wide.height; ++y)
            for (int x = part.firstSame; x < part.endSame; ++x)
                for (int c = 0; c < 3; ++c) {
                    differ += filtered.at(x - part.begin, y, c) != result.at(x, y, c);
                    changed += result.at(x, y, c) != wide.at(x, y, c);
                }
        EXPECT_EQ(differ, 0u) << "columns " << part.firstSame << " to " << part.endSame;
        EXPECT_GT(changed, std::size_t(wide.height) * std::size_t(part.endSame - part.firstSame)) << "filtered";
    }
}

}  // namespace
