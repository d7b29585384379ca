/*
 * Checks the atomic file writer and OutputFile. Content is replaced without leaving a temporary
 * behind, and permissions and link targets are kept. A FIFO that appears before commit is refused,
 * stale temporaries are recognised and removed by age and owning process, whole-file reads are
 * bounded, and the preferences folder comes from XDG_CONFIG_HOME or HOME. Each test works in its
 * own TempDir, so counting folder entries shows any leftover temporary, and the environment
 * changes only through ScopedEnv, which restores it when the scope ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "lib/TestFiles.h"
#include "lib/filesystem/AtomicFile.h"
#include "lib/filesystem/FileException.h"
#include "lib/filesystem/SpecialFolders.h"
#include "support/Thrown.h"

namespace {

namespace fs = std::filesystem;
using vek::filesystem::FileException;
using vek::filesystem::isTemporaryName;
using vek::filesystem::OutputFile;
using vek::filesystem::removeStaleTemporaries;
using vek::filesystem::writeFileAtomically;
using vek::testing::readFile;
using vek::testing::TempDir;

// Counts every entry, dot names included, so a hidden temporary left beside the target would raise
// the count.
size_t entriesIn(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, ReplacesContentKeepsPermissionsAndMakesFoldersWhenAsked) {
    TempDir dir;
    const fs::path file = dir / "a.cfg";
    writeFileAtomically(file, "first", false);
    EXPECT_EQ(readFile(file), "first");
    ::chmod(file.c_str(), 0600);
    // The chmod above must survive replacement: the mode stays 0600 through this write and the
    // empty one, as checked below.
    writeFileAtomically(file, "second, longer", false);
    EXPECT_EQ(readFile(file), "second, longer");
    // Empty content is a valid write and must give an empty file, not a missing one.
    writeFileAtomically(file, "", false);
    EXPECT_EQ(readFile(file), "");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entriesIn(dir.path()), 1u);  // no temporary file left behind
    // Folders are made only when asked for.
    EXPECT_THROW(writeFileAtomically(dir / "x" / "y" / "a.cfg", "c", false), FileException);
    // With the flag true, both missing levels x and y are created before the write.
    writeFileAtomically(dir / "x" / "y" / "a.cfg", "c", true);
    EXPECT_EQ(readFile(dir / "x" / "y" / "a.cfg"), "c");
}

// Returns the reason of the FileException the action threw, or an empty string when it threw none,
// so tests can tell one refusal from another by its text.
std::string reasonOf(const std::function<void()>& action) {
    const auto e = testsupport::thrown<FileException>(action);
    return e ? e->reason() : "";
}

// A FIFO, folder or device as the target is refused, and left as it is, through the command
// (OutputSafety); here what a run cannot time: a FIFO put in the target's place while the content
// was written is not replaced either, and a file given up without commit is gone.
TEST(OutputFile, ALateFifoIsNotReplacedAndNoTemporaryIsLeft) {
    TempDir dir;
    {
        // The file is opened and written before the FIFO exists, so the refusal can only come from
        // a check made at commit.
        OutputFile file(dir / "late");
        file.write("content");
        ::mkfifo((dir / "late").c_str(), 0600);
        // rfind with start 0 returns 0 only when the reason begins with the phrase.
        EXPECT_EQ(reasonOf([&] { file.commit(); }).rfind("is a FIFO", 0), 0u);
    }
    // The failed commit and the uncommitted destruction at the closing brace both left the FIFO in
    // place.
    EXPECT_TRUE(fs::is_fifo(dir / "late"));
    { OutputFile file(dir / "abandoned"); file.write("half"); }
    // Destroying an OutputFile without commit discards its content, so the name never appears.
    EXPECT_FALSE(fs::exists(dir / "abandoned"));
    // The one remaining entry is the FIFO: neither OutputFile left a temporary.
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// A link to nothing is refused through the command (OutputSafety).
TEST(OutputFile, WritesThroughALinkAndKeepsTheLinkedFilesModeAndOwner) {
    TempDir dir;
    writeFileAtomically(dir / "real", "old", false);
    ::chmod((dir / "real").c_str(), 0640);
    // Changing the owner needs root, so the owner check runs only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "real").c_str(), 1234, 5678), 0);
    }
    // A relative link target, resolved against the folder, so the write must go through to real.
    fs::create_symlink("real", dir / "link");
    writeFileAtomically(dir / "link", "new", false);
    // The write replaced the linked file's content and left the link itself a link.
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(readFile(dir / "real"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "real").c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits only.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
}

// The cases show the accepted form: a leading dot, a name, ".tmp-", a decimal process number that
// is not too long, and a six-character tail of letters or digits. The optional pointer receives
// the number.
TEST(OutputFile, TemporaryNames) {
    std::int64_t pid = 0;
    EXPECT_TRUE(isTemporaryName(".out.png.tmp-4242-aZ09xy", &pid));
    EXPECT_EQ(pid, 4242);
    EXPECT_TRUE(isTemporaryName(".Quell2.cfg.tmp-1-abcdef"));
    for (const char* other : {"out.png.tmp-4242-aZ09xy", ".out.png.tmp-4242-aZ09x", ".out.png.tmp--aZ09xy",
                              ".out.png.tmp-12345678901-aZ09xy", ".out.png.part", ".tmp-4242-aZ09xy",
                              ".out.png.tmp-4242-aZ09x.", "out.png.part", ".out.png.tmp-42a2-aZ09xy"})
        EXPECT_FALSE(isTemporaryName(other)) << other;
}

// A process number that was just used and is free again.
std::int64_t deadPid() {
    // The child exits at once and is reaped by waitpid, so its number belongs to no running
    // process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Sets both access and modification times `by` minutes into the past; AT_SYMLINK_NOFOLLOW ages a
// link itself rather than its target, which the link case below needs.
void age(const fs::path& file, std::chrono::minutes by) {
    const timespec times[2] = {{std::time(nullptr) - by.count() * 60, 0}, {std::time(nullptr) - by.count() * 60, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST(OutputFile, RemovesOnlyStaleTemporariesOfItsOwnNaming) {
    using std::chrono::minutes;
    TempDir dir;
    // The parent of the test process serves as a process that is alive while the test runs.
    const std::string dead = std::to_string(deadPid()), live = std::to_string(::getppid());
    struct Case {
        std::string name;
        minutes old;
        bool removed;
    };
    // A dead owner's file is removed at 11 minutes but not at 2; a live owner's file is kept at
    // 120 minutes but removed at 1500. Only names of the exact form count.
    const Case cases[] = {
        {".a.tmp-" + dead + "-abcdef", minutes(11), true},     // its process is gone
        {".b.tmp-" + dead + "-abcdef", minutes(2), false},     // too fresh: maybe another machine's
        {".c.tmp-" + live + "-abcdef", minutes(120), false},   // its process still runs
        {".d.tmp-" + live + "-abcdef", minutes(1500), true},   // a day old whatever runs
        {"e.tmp-" + dead + "-abcdef", minutes(2000), false},   // not our naming
        {".f.tmp-" + dead + "-abcde", minutes(2000), false},
        {".g.part", minutes(2000), false},
    };
    for (const Case& c : cases) {
        vek::testing::writeFile(dir / c.name, "x");
        age(dir / c.name, c.old);
    }
    // Our naming, but a link, a folder, and (as root) someone else's file: never ours to remove.
    const auto stale = [&](const char* letter) { return dir / ("." + std::string(letter) + ".tmp-" + dead + "-abcdef"); };
    vek::testing::writeFile(dir / "target", "kept");
    // A link with a temporary's name, pointing at a file that must survive.
    fs::create_symlink("target", stale("h"));
    fs::create_directories(stale("i"));
    const bool root = ::geteuid() == 0;
    if (root) {
        vek::testing::writeFile(stale("j"), "theirs");
        // Given to another user, this file is not the process's own, and the cleanup must skip it.
        ASSERT_EQ(::chown(stale("j").c_str(), 4321, 4321), 0);
    }
    for (const char* letter : {"h", "i", "j"}) age(stale(letter), minutes(2000));

    // Only cases a and d qualify; the link, folder and foreign file are aged past a day yet are
    // neither removed nor counted.
    EXPECT_EQ(removeStaleTemporaries(dir.path()), 2u);
    // symlink_status makes the check see the name itself, even for a link.
    for (const Case& c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_symlink(stale("h")));
    EXPECT_TRUE(fs::is_directory(stale("i")));
    // Without root, j was never made, so its absence matches either way.
    EXPECT_EQ(fs::exists(stale("j")), root);
    EXPECT_EQ(readFile(dir / "target"), "kept");

    // A save into the folder cleans it the same way.
    vek::testing::writeFile(stale("k"), "x");
    age(stale("k"), minutes(11));
    // A save into the folder removes an 11-minute-old temporary of a dead process, the same rule
    // as case a.
    writeFileAtomically(dir / "saved", "x", false);
    EXPECT_FALSE(fs::exists(stale("k")));
}

TEST(ReadWholeFile, RefusesWhatIsNotAReadableRegularFileOfSaneSize) {
    TempDir dir;
    using vek::filesystem::readWholeFile;
    EXPECT_THROW(readWholeFile(dir / "missing", 100), FileException);
    EXPECT_THROW(readWholeFile(dir.path(), 100), FileException);
    vek::testing::writeFile(dir / "big", std::string(101, 'b'));
    // The second argument is a byte limit: 101 bytes fail at 100 and pass at 101, so a file
    // exactly at the limit is accepted.
    EXPECT_THROW(readWholeFile(dir / "big", 100), FileException);
    EXPECT_EQ(readWholeFile(dir / "big", 101).size(), 101u);
    ::mkfifo((dir / "fifo").c_str(), 0600);
    EXPECT_THROW(readWholeFile(dir / "fifo", 100), FileException);  // would block forever if opened
    // A link to a device must be refused before any read, with exactly this reason.
    fs::create_symlink("/dev/zero", dir / "zero");
    EXPECT_EQ(reasonOf([&] { readWholeFile(dir / "zero", 100); }), "not a regular file");  // would never end
}

TEST(SpecialFolders, FollowsXdgConfigHomeAndFallsBackToHome) {
    using vek::filesystem::SpecialFolders;
    vek::testing::ScopedEnv home("HOME", "/home/someone");
    {
        vek::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/elsewhere/config");
        EXPECT_EQ(SpecialFolders::userPreferences(), fs::path("/elsewhere/config"));
    }
    {
        // Only an absolute XDG_CONFIG_HOME is taken; a relative one, like an unset one, falls back
        // to HOME's .config.
        vek::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/ignored");
        EXPECT_EQ(SpecialFolders::userPreferences(), fs::path("/home/someone/.config"));
    }
    // A null value unsets the variable for the rest of the test.
    vek::testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(SpecialFolders::userPreferences(), fs::path("/home/someone/.config"));
}

}  // namespace
