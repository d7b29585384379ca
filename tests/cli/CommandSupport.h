// Running the built noctiva command as a process, and small image files for it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "host/TestSupport.h"
#include "lib/TestFiles.h"
#include "lib/filesystem/AtomicFile.h"
#include "noctiva/host/ImageFile.h"

namespace clitest {

struct Outcome {
    int status = -1;
    std::string out, err;
};

using vek::testing::readFile;

inline std::string q(const std::filesystem::path& p) {
    std::string quoted = "'";  // built up in place: GCC 12 warns wrongly about "'" + string&&
    quoted += p.string();
    quoted += "'";
    return quoted;
}

// The folder of this test process for the command's captured output, removed when the process
// ends (made again on each use: a test may empty the temporary folder).
inline const std::filesystem::path& outputScratch() {
    struct Scratch {
        pid_t owner = ::getpid();
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("noctiva-cli-tests-output-" + std::to_string(owner));
        ~Scratch() {
            // A forked child (a death test) must not take its parent's folder with it.
            if (::getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        }
    };
    static const Scratch scratch;
    return scratch.path;
}

// Runs `noctiva ARGUMENTS` with stdout and stderr captured in files of a folder of this process,
// apart from the test's own files. `shellPrefix` goes before the command ("umask 077; ").
inline Outcome run(const std::string& arguments, const std::string& shellPrefix = "") {
    const auto& scratch = outputScratch();
    std::filesystem::create_directories(scratch);
    const auto out = scratch / "stdout", err = scratch / "stderr";
    const std::string command =
        shellPrefix + q(NOCTIVA_COMMAND_PATH) + " " + arguments + " </dev/null >" + q(out) + " 2>" + q(err);
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
}

// A grey picture held as RGB(A), as loadImage serves a grey file.
inline noctiva::host::LoadedImage greySource(int w, int h, int channels, int depth) {
    noctiva::host::LoadedImage l;
    l.grey = true;
    l.image = hosttest::patternImage(w, h, channels, depth, 5);
    for (std::size_t p = 0; p < std::size_t(w) * h; ++p)
        for (int c = 1; c < 3; ++c) l.image.setSample(p * channels + c, l.image.sample(p * channels));
    return l;
}

// Runs `noctiva ARGUMENTS` and expects it to succeed; a failure shows what it said.
inline Outcome runOk(const std::string& arguments, const std::string& shellPrefix = "") {
    Outcome o = run(arguments, shellPrefix);
    EXPECT_EQ(o.status, 0) << arguments << "\n" << o.err;
    return o;
}

// Every file under `folder` (links as links) with its content: what a refused run must leave as it was.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(e.path(), folder).string();
        files[name] = e.is_symlink()        ? "-> " + std::filesystem::read_symlink(e.path()).string()
                      : e.is_regular_file() ? readFile(e.path())
                      : e.is_directory()    ? "folder"
                                            : "special";
    }
    return files;
}

// `noctiva ARGUMENTS` fails with `status` in one line that holds `expected` (is it, when that ends
// in a newline), and leaves `folder` as it was.
inline void expectRefused(const std::filesystem::path& folder, const std::string& arguments, const std::string& expected,
                          int status) {
    const auto before = snapshot(folder);
    const Outcome o = run(arguments);
    EXPECT_EQ(o.status, status) << arguments << "\n" << o.err;
    EXPECT_EQ(o.err.rfind("noctiva: ", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find(expected), std::string::npos) << arguments << "\n" << o.err;
    EXPECT_TRUE(!expected.ends_with("\n") || o.err == expected) << o.err;
    EXPECT_EQ(snapshot(folder), before) << "nothing written, nothing changed: " << arguments;
}

// A test name made of file names: "in.png", "out.tif" give "in_png_out_tif".
inline std::string testName(std::string name, const std::string& second = "") {
    if (!second.empty()) name += "_" + second;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

inline std::size_t lines(const std::string& text) { return std::size_t(std::count(text.begin(), text.end(), '\n')); }

// The fake module inverts RGB and carries alpha: fast, and every result pixel is known.
inline std::string fakeModule() { return " --module " + q(FAKE_MODULE_PATH); }

// The real module where it was built, else the fake one.
inline std::string moduleArgument() {
#ifdef NOCTIVA_MODULE_PATH
    return " --module " + q(NOCTIVA_MODULE_PATH);
#else
    return fakeModule();
#endif
}

#ifdef NOCTIVA_MODULE_PATH
#define REQUIRE_REAL_MODULE()
#else
#define REQUIRE_REAL_MODULE() GTEST_SKIP() << "the module was not built"
#endif

// Runs `in -o out -q` with the fake module.
inline Outcome filter(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& extra = "") {
    return run(q(in) + " -o " + q(out) + " -q" + fakeModule() + extra);
}

// The same, expected to succeed.
inline Outcome filterOk(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& extra = "") {
    return runOk(q(in) + " -o " + q(out) + " -q" + fakeModule() + extra);
}

// Files of `folder` named as the command's temporaries.
inline std::vector<std::string> temporariesIn(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (vek::filesystem::isTemporaryName(e.path().filename().string())) found.push_back(e.path().filename());
    return found;
}

inline std::string be32(std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A PNG chunk of `typeAndBody` ("tEXt" and its data): its length before, its CRC after.
inline std::string pngChunk(const std::string& typeAndBody) {
    return be32(std::uint32_t(typeAndBody.size() - 4)) + typeAndBody +
           be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(typeAndBody.data()), uInt(typeAndBody.size()))));
}

// A PNG of a header claiming width x height RGBA16, one empty IDAT and the end: 69 bytes.
inline std::string claimingPng(std::uint32_t width, std::uint32_t height) {
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR" + be32(width) + be32(height) + std::string("\x10\x06\x00\x00\x00", 5)) +
           pngChunk("IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) + pngChunk("IEND");
}

// Starts noctiva with `arguments` as a child with default signal dispositions and no terminal;
// with `ownGroup` it leads a process group of its own (its workers join it), which -pid signals.
inline pid_t spawn(const std::vector<std::string>& arguments, bool ownGroup = false) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ownGroup) ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(NOCTIVA_COMMAND_PATH)};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(NOCTIVA_COMMAND_PATH, argv.data());
        ::_exit(127);
    }
    if (pid > 0 && ownGroup) ::setpgid(pid, pid);  // whichever of the two runs first
    return pid;
}

// The two groups `pattern` captures, each through `convert`, at every match in `text`, in order.
template <class Convert>
auto capturedPairs(const std::string& text, const char* pattern, Convert convert) {
    std::vector<std::pair<decltype(convert(std::string())), decltype(convert(std::string()))>> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.emplace_back(convert((*it)[1]), convert((*it)[2]));
    return found;
}

}  // namespace clitest
