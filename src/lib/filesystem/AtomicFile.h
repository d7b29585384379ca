// Whole-file reads bounded in type and size, and the one way every file is written: a fresh
// temporary file beside the target, put in its place on commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vek::filesystem {

// The new content of a file, written under a temporary name in the target's folder and put in the
// target's place by commit(). What it guarantees (docs/robustness.md lists the same):
// - the temporary file is created exclusively (O_CREAT|O_EXCL, so never through a link) under a
//   name of its own, ".<name>.tmp-<pid>-<6 random characters>": nothing already there is opened,
//   replaced or removed;
// - the target is replaced only when it is a regular file or absent; a device, FIFO, socket or
//   folder there is refused before anything is written, and checked again just before the rename.
//   A symbolic link at the target is followed: the file it names is replaced and the link stays;
// - the new file gets the replaced file's permission bits, owner and group (as far as the system
//   lets this user keep them), or 0666 less the umask when it is new;
// - the temporary file is removed on every error, when the object goes without commit(), and on
//   SIGINT, SIGTERM or SIGHUP (the signal then takes its default course, so the exit status
//   still tells of it); temporary files of this naming left by a killed process are removed on
//   the next save into the same folder (removeStaleTemporaries).
// The target "-" is standard output: the content is staged in an unnamed file and copied out on
// commit, so a failed run writes nothing there either.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& target, bool createFolders = false);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The open temporary file, for writers that take a descriptor and close it: give them a dup().
    int fd() const { return fd_; }
    void write(std::string_view bytes);
    // Puts the content in place: renamed over the target (flushed to the disk first when
    // `durable`), or copied to standard output. Throws FileException and leaves the target as it
    // was when that fails.
    void commit(bool durable = false);

    const std::filesystem::path& target() const { return target_; }
    bool toStandardOutput() const { return standardOutput_; }

private:
    void stageForStandardOutput();
    void putInPlace(bool durable);  // the rename, by platform
    void discard() noexcept;

    std::filesystem::path target_;       // as given
    std::filesystem::path destination_;  // the file replaced: the target, or what its link names
    std::string temporary_;              // empty for standard output
    int fd_ = -1;
    int slot_ = -1;  // in the signal handler's list of files to remove
    bool standardOutput_ = false;
    bool replacing_ = false;
    std::uint32_t mode_ = 0, owner_ = 0, group_ = 0;  // of the replaced file
    bool committed_ = false;
};

// Writes `content` whole through an OutputFile, durably. `createFolders` creates missing parent
// folders first.
void writeFileAtomically(const std::filesystem::path& target, std::string_view content, bool createFolders);

// True for a name OutputFile gives its temporary files (".<name>.tmp-<digits>-<6 letters or digits>").
bool isTemporaryName(std::string_view name, std::int64_t* pid = nullptr);

// Removes from `folder` what OutputFile's temporary files a killed process left there: regular
// files (never links) of that naming, owned by this user, untouched for `deadAge` seconds when the
// process in their name no longer runs, or for `anyAge` seconds whatever it is (its number may
// have been reused). Everything else stays. Returns how many were removed.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder, std::int64_t deadAge = 600,
                                   std::int64_t anyAge = 86400);
// Removes the temporary files process `pid` left in `folder`, whatever their age: for a parent
// whose child died on a signal it could not clean up after (the same checks as above otherwise).
std::size_t removeTemporariesOf(const std::filesystem::path& folder, std::int64_t pid);

// Makes every missing folder of `folder`, as mkdir -p does (the mode from the umask). A part that
// exists is entered as the path names it, links included; a part made here only as the folder just
// made (never through a link put there meanwhile), and a link to nothing is refused, never made
// into a folder. Returns whether a folder was made; throws FileException(part, reason).
bool makeFolder(const std::filesystem::path& folder);

// Reads a regular file whole. Throws FileException when it is missing, not a regular file (a
// FIFO is never waited on, a device never read), larger than maxBytes or unreadable.
std::string readWholeFile(const std::filesystem::path& path, size_t maxBytes);

// Copies standard input into an unnamed temporary file and returns its descriptor, positioned at
// the start; at most maxBytes, else FileException. The caller closes it.
int spoolStandardInput(std::uint64_t maxBytes);
// The same for what is left to read of `from` (a pipe); `name` is for messages.
int spoolStream(int from, const std::string& name, std::uint64_t maxBytes);

}  // namespace vek::filesystem
