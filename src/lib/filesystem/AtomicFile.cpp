#include "lib/filesystem/AtomicFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include "lib/filesystem/FileException.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <map>
#include <mutex>
#endif

namespace fs = std::filesystem;

namespace vek::filesystem {
namespace {

[[noreturn]] void fail(const fs::path& path, std::string what, int error) {
    if (error) what += ": " + std::generic_category().message(error);
    throw FileException(path.string(), what);
}

void prepareFolder(const fs::path& target, bool createFolders) {
    const fs::path folder = target.parent_path();
    if (!createFolders || folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail(folder, "cannot create the folder", ec.value());
}

bool isAlphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string randomSuffix() {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{std::uint64_t(device()), std::uint64_t(std::time(nullptr)), std::uint64_t(::getpid()),
                           std::uint64_t(reinterpret_cast<std::uintptr_t>(&device))};
        return std::mt19937_64(seed);
    }();
    std::string suffix(6, 'x');
    for (char& c : suffix) c = kLetters[generator() % (sizeof kLetters - 1)];
    return suffix;
}

// The temporary file's name: the target's (shortened to keep within the usual 255-byte limit),
// the process and six random characters.
std::string temporaryName(const fs::path& destination) {
    std::string name = destination.filename().string();
    if (name.size() > 200) name.resize(200);
    return "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + randomSuffix();
}

// A file that is gone once closed, for what is staged on its way to standard output.
int openUnnamed() {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) return -1;
    const int fd = ::dup(::fileno(file));
    std::fclose(file);
    return fd;
}

void writeAll(int fd, const char* data, size_t size, const fs::path& name, const char* what) {
    while (size > 0) {
        const auto n = ::write(fd, data, static_cast<unsigned>(size > (1u << 30) ? (1u << 30) : size));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(name, what, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Copies what is left to read of `from` into `to`; `name` (the standard stream) is for messages.
void copyAll(int from, int to, std::uint64_t maxBytes, const char* name) {
    char buffer[65536];
    std::uint64_t total = 0;
    for (;;) {
        const auto n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(name, "cannot read", errno);
        if (n == 0) return;
        total += std::uint64_t(n);
        if (total > maxBytes) fail(name, "more than " + std::to_string(maxBytes) + " bytes", 0);
        writeAll(to, buffer, size_t(n), name, "cannot write");
    }
}

void copyToStandardOutput(int fd) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    const int out = _fileno(stdout);
#else
    const int out = STDOUT_FILENO;
#endif
    if (::lseek(fd, 0, SEEK_SET) != 0) fail("standard output", "cannot read back the staged file", errno);
    copyAll(fd, out, UINT64_MAX, "standard output");
}

#ifndef _WIN32

// --- Temporary files a signal must not leave behind --------------------------------------------
// A fixed table the handler can walk without allocating or locking: a slot is free (0), being
// filled (1) or names a live temporary file (2).
constexpr int kSlots = 32;
constexpr size_t kNameBytes = 4096;
struct Slot {
    std::atomic<int> state{0};
    char name[kNameBytes];
};
Slot gSlots[kSlots];
constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removeTemporariesAndDie(int signal) {
    for (Slot& slot : gSlots)
        if (slot.state.load(std::memory_order_acquire) == 2) ::unlink(slot.name);
    // The default action, once this handler returns and the signal is unblocked: the process ends
    // as it would have without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// Only where the signal would end the process anyway: a host's own handler or an ignored signal
// stays as it is.
void installSignalHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int signal : kCleanedSignals) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = removeTemporariesAndDie;
            sigemptyset(&ours.sa_mask);
            for (int other : kCleanedSignals) sigaddset(&ours.sa_mask, other);
            ours.sa_flags = SA_RESTART;
            ::sigaction(signal, &ours, nullptr);
        }
    });
}

int registerTemporary(const std::string& absoluteName) {
    if (absoluteName.size() >= kNameBytes) return -1;  // left to the stale-file cleaning
    installSignalHandlers();
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        if (!gSlots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
        std::memcpy(gSlots[i].name, absoluteName.c_str(), absoluteName.size() + 1);
        gSlots[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

// Holds the cleaned signals back while a temporary file exists but is not yet in the table: one
// arriving in between would otherwise leave the file behind. Delivered when the block ends.
class CleanedSignalsBlocked {
public:
    CleanedSignalsBlocked() {
        installSignalHandlers();
        sigset_t set;
        sigemptyset(&set);
        for (int signal : kCleanedSignals) sigaddset(&set, signal);
        ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~CleanedSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    CleanedSignalsBlocked(const CleanedSignalsBlocked&) = delete;
    CleanedSignalsBlocked& operator=(const CleanedSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

void unregisterTemporary(int& slot) {
    if (slot >= 0) gSlots[slot].state.store(0, std::memory_order_release);
    slot = -1;
}

std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

[[noreturn]] void refuseKind(const fs::path& target, mode_t mode) {
    fail(target, "is " + kindOf(mode) + ", not a regular file; it is left alone", 0);
}

void syncFolder(const fs::path& file) {
    // Makes the rename itself durable; failing here loses nothing already written.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    ::fsync(dfd);
    ::close(dfd);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

#endif

}  // namespace

bool isTemporaryName(std::string_view name, std::int64_t* pid) {
    // ".<name>.tmp-<digits>-<XXXXXX>"
    constexpr std::string_view kMarker = ".tmp-";
    if (name.size() < 1 + 1 + kMarker.size() + 1 + 1 + 6 || name[0] != '.') return false;
    for (size_t i = name.size() - 6; i < name.size(); ++i)
        if (!isAlphanumeric(name[i])) return false;
    if (name[name.size() - 7] != '-') return false;
    size_t digitsStart = name.size() - 7;
    while (digitsStart > 0 && name[digitsStart - 1] >= '0' && name[digitsStart - 1] <= '9') --digitsStart;
    const size_t digits = name.size() - 7 - digitsStart;
    if (digits == 0 || digits > 10 || digitsStart < 1 + 1 + kMarker.size()) return false;
    if (name.substr(digitsStart - kMarker.size(), kMarker.size()) != kMarker) return false;
    if (pid) *pid = std::strtoll(std::string(name.substr(digitsStart, digits)).c_str(), nullptr, 10);
    return true;
}

#ifndef _WIN32

namespace {

// Removes the regular files of our temporary naming, owned by this user and not this process's,
// for which `remove(pid in the name, age in seconds)` says so.
template <typename Remove>
std::size_t removeTemporariesWhere(const fs::path& folder, Remove remove) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return 0;
    const int dfd = ::dirfd(dir);
    const std::int64_t now = std::time(nullptr);
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        std::int64_t pid = 0;
        if (!isTemporaryName(entry->d_name, &pid)) continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || pid == ::getpid()) continue;
        if (remove(pid, now - std::int64_t(st.st_mtime)))
            if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace

std::size_t removeStaleTemporaries(const fs::path& folder, std::int64_t deadAge, std::int64_t anyAge) {
    return removeTemporariesWhere(folder, [&](std::int64_t pid, std::int64_t age) {
        const bool gone = pid > 0 && pid <= INT_MAX && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
        return (gone && age >= deadAge) || age >= anyAge;
    });
}

std::size_t removeTemporariesOf(const fs::path& folder, std::int64_t pid) {
    return removeTemporariesWhere(folder, [pid](std::int64_t of, std::int64_t) { return of == pid; });
}

namespace {

// A folder is looked through at most every ten seconds: a batch into a large folder does not read
// it again for every file, and a long-running host still cleans what a later killed run left.
void cleanNow(const fs::path& folder) {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> lastCleaned;
    std::error_code ec;
    const std::string key = fs::absolute(folder, ec).lexically_normal().string();
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto [at, added] = lastCleaned.emplace(key, now);
        if (!added && now - at->second < std::chrono::seconds(10)) return;
        at->second = now;
    }
    removeStaleTemporaries(folder);
}

}  // namespace

OutputFile::OutputFile(const fs::path& target, bool createFolders) : target_(target), destination_(target) {
    if (target == "-") {
        stageForStandardOutput();
        return;
    }
    if (target.empty()) fail(target, "no file name given", 0);
    prepareFolder(target, createFolders);

    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved == nullptr) fail(target, "is a symbolic link to no file that can be written", errno);
        destination_ = resolved;
        std::free(resolved);
    }
    if (::stat(destination_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) refuseKind(target, st.st_mode);
        replacing_ = true;
        mode_ = st.st_mode & 07777;
        owner_ = st.st_uid;
        group_ = st.st_gid;
    } else if (errno != ENOENT) {
        fail(target, "cannot reach the file", errno);
    }

    const fs::path folder = destination_.has_parent_path() ? destination_.parent_path() : fs::path(".");
    cleanNow(folder);
    // A new file is created with the mode it keeps, so the umask (and a default ACL) applies; a
    // replacement stays private until commit gives it the old file's mode.
    // Read and write: libtiff reads back its directories when it adds a page.
    // The name goes into the table before the file exists: a signal taken on another thread (a
    // decoder's, a worker pool's), which this thread's block does not hold back, then still finds
    // it. Unlinking a name not yet created costs nothing.
    const CleanedSignalsBlocked blocked;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        std::string name = (folder / temporaryName(destination_)).string();
        std::error_code ec;
        const fs::path absolute = fs::absolute(name, ec);
        if (!ec) slot_ = registerTemporary(absolute.string());
        fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replacing_ ? 0600 : 0666);
        if (fd_ >= 0) {
            temporary_ = std::move(name);
        } else {
            const int error = errno;
            unregisterTemporary(slot_);
            if (error != EEXIST) fail(target, "cannot create a temporary file beside it", error);
        }
    }
    if (fd_ < 0) fail(target, "cannot create a temporary file beside it", EEXIST);
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
    unregisterTemporary(slot_);
}

void OutputFile::putInPlace(bool durable) {
    if (replacing_) {
        // Owner and group first: changing them clears the set-id bits the mode then restores.
        if (::fchown(fd_, owner_, group_) != 0) (void)::fchown(fd_, uid_t(-1), group_);
        if (::fchmod(fd_, mode_t(mode_)) != 0) fail(target_, "cannot give the new file the old one's mode", errno);
    }
    if (durable && ::fsync(fd_) != 0) fail(target_, "cannot flush the temporary file", errno);
    if (::close(std::exchange(fd_, -1)) != 0) fail(target_, "cannot write the temporary file", errno);
    // Something may have taken the target's place meanwhile: still only a regular file is replaced.
    struct stat st {};
    if (::lstat(destination_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuseKind(target_, st.st_mode);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) fail(target_, "cannot replace the file", errno);
    committed_ = true;
    unregisterTemporary(slot_);
    if (durable) syncFolder(destination_);
}

bool makeFolder(const fs::path& folder) {
    Descriptor at(::open(folder.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) fail(folder, "cannot make the folder", errno);
    bool made = false;
    fs::path walked = folder.root_path();
    for (const fs::path& part : folder.relative_path()) {
        if (part.empty()) continue;  // a trailing slash
        walked /= part;
        int next = ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) fail(walked, "cannot make the folder", errno);
            next = ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                struct stat st {};
                if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    fail(walked, "is a symbolic link to no folder; it is left alone", 0);
                fail(walked, "cannot make the folder", errno);
            }
            made = true;
        } else if (next < 0) {
            if (errno == ENOTDIR) fail(walked, "is not a folder", 0);
            fail(walked, "cannot reach the folder", errno);
        }
        at.reset(next);
    }
    return made;
}

std::string readWholeFile(const fs::path& path, size_t maxBytes) {
    // Looked at before it is opened, so a device is never opened; and again once open, on what
    // was actually opened. O_NONBLOCK: opening a FIFO swapped in between does not wait for a writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(path, errno == ENOENT ? "no such file" : "cannot reach the file", errno == ENOENT ? 0 : errno);
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file", 0);
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) fail(path, "cannot open the file", errno);
    if (::fstat(fd.get(), &st) != 0) fail(path, "cannot read the file", errno);
    if (!S_ISREG(st.st_mode)) fail(path, "not a regular file", 0);
    if (std::uint64_t(st.st_size) > maxBytes) fail(path, "file too large", 0);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

    std::string content;
    content.reserve(size_t(st.st_size));
    // Read to the end rather than trusting the size: the file may change meanwhile.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(path, "cannot read the file", errno);
        if (n == 0) break;
        content.append(buffer, size_t(n));
        if (content.size() > maxBytes) fail(path, "file too large", 0);
    }
    return content;
}

#else  // _WIN32: no signals to clean up after, no modes or owners to keep.

std::size_t removeStaleTemporaries(const fs::path&, std::int64_t, std::int64_t) { return 0; }
std::size_t removeTemporariesOf(const fs::path&, std::int64_t) { return 0; }

bool makeFolder(const fs::path& folder) {
    std::error_code ec;
    const bool made = fs::create_directories(folder, ec);
    if (ec) fail(folder, "cannot make the folder", ec.value());
    return made;
}

OutputFile::OutputFile(const fs::path& target, bool createFolders) : target_(target), destination_(target) {
    if (target == "-") {
        stageForStandardOutput();
        return;
    }
    if (target.empty()) fail(target, "no file name given", 0);
    prepareFolder(target, createFolders);
    std::error_code ec;
    const auto status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        fail(target, "is not a regular file; it is left alone", 0);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const fs::path name = folder / temporaryName(target);
        fd_ = ::_wopen(name.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd_ >= 0) {
            temporary_ = name.string();
        } else if (errno != EEXIST) {
            fail(target, "cannot create a temporary file beside it", errno);
        }
    }
    if (fd_ < 0) fail(target, "cannot create a temporary file beside it", EEXIST);
}

void OutputFile::discard() noexcept {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    if (!committed_ && !temporary_.empty()) {
        std::error_code ignored;
        fs::remove(fs::path(temporary_), ignored);
    }
}

void OutputFile::putInPlace(bool durable) {
    if (durable) ::_commit(fd_);
    if (::_close(std::exchange(fd_, -1)) != 0) fail(target_, "cannot write the temporary file", errno);
    if (!MoveFileExW(fs::path(temporary_).c_str(), destination_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(target_, "cannot replace the file: error " + std::to_string(GetLastError()), 0);
    committed_ = true;
}

std::string readWholeFile(const fs::path& path, size_t maxBytes) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) fail(path, "no such file", ec ? ec.value() : ENOENT);
    if (!fs::is_regular_file(status)) fail(path, "not a regular file", 0);
    const auto size = fs::file_size(path, ec);
    if (ec) fail(path, "cannot read the file size", ec.value());
    if (size > maxBytes) fail(path, "file too large", 0);

    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, "cannot open the file", errno);
    std::string content;
    content.reserve(static_cast<size_t>(size));
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<size_t>(in.gcount()));
        if (content.size() > maxBytes) fail(path, "file too large", 0);
    }
    if (in.bad()) fail(path, "cannot read the file", errno);
    return content;
}

#endif

OutputFile::~OutputFile() { discard(); }

void OutputFile::stageForStandardOutput() {
    standardOutput_ = true;
    fd_ = openUnnamed();
    if (fd_ < 0) fail("standard output", "cannot create a temporary file", errno);
#ifdef _WIN32
    _setmode(fd_, _O_BINARY);
#endif
}

void OutputFile::commit(bool durable) {
    if (committed_) return;
    if (fd_ < 0) fail(target_, "nothing to commit", 0);
    if (!standardOutput_) return putInPlace(durable);
    copyToStandardOutput(fd_);
    committed_ = true;
    discard();
}

void OutputFile::write(std::string_view bytes) {
    writeAll(fd_, bytes.data(), bytes.size(), target_, "cannot write the temporary file");
}

void writeFileAtomically(const fs::path& target, std::string_view content, bool createFolders) {
    OutputFile file(target, createFolders);
    file.write(content);
    file.commit(true);
}

int spoolStream(int from, const std::string& name, std::uint64_t maxBytes) {
    const int fd = openUnnamed();
    if (fd < 0) fail(name, "cannot create a temporary file", errno);
    try {
        copyAll(from, fd, maxBytes, name.c_str());
        if (::lseek(fd, 0, SEEK_SET) != 0) fail(name, "cannot read back", errno);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

int spoolStandardInput(std::uint64_t maxBytes) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    return spoolStream(_fileno(stdin), "standard input", maxBytes);
#else
    return spoolStream(STDIN_FILENO, "standard input", maxBytes);
#endif
}

}  // namespace vek::filesystem
