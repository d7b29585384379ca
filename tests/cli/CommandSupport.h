// Running the built noctiva command as a process, and small image files for it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/TestFiles.h"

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

// Runs `noctiva ARGUMENTS` with stdout and stderr captured in files of a folder of this process,
// apart from the test's own files. `shellPrefix` goes before the command ("umask 077; ").
inline Outcome run(const std::string& arguments, const std::string& shellPrefix = "") {
    const auto scratch =
        std::filesystem::temp_directory_path() / ("noctiva-cli-tests-output-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const auto out = scratch / "stdout", err = scratch / "stderr";
    const std::string command =
        shellPrefix + q(NOCTIVA_COMMAND_PATH) + " " + arguments + " </dev/null >" + q(out) + " 2>" + q(err);
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err)};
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

}  // namespace clitest
