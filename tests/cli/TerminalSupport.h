// Running the built noctiva command on a pseudo-terminal, as a person at a terminal would.
#pragma once

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace clitest {

struct TerminalRun {
    int status = -1;
    std::string screen;  // stdout and stderr together, as the terminal received them
};

// Empty when a pseudo-terminal can be opened here; else why not (a container without /dev/pts, say).
inline std::string noTerminalReason() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return std::string("no pseudo-terminal: ") + std::strerror(errno);
    close(master);
    close(slave);
    return "";
}

#define SKIP_WITHOUT_TERMINAL()                                            \
    if (const std::string reason = clitest::noTerminalReason(); !reason.empty()) \
    GTEST_SKIP() << reason

inline TerminalRun runOnTerminal(std::vector<std::string> arguments) {
    std::vector<char*> argv{const_cast<char*>(NOCTIVA_COMMAND_PATH)};
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    TerminalRun result;
    if (child < 0) return result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.screen.append(buffer, std::size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed the terminal
        }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace clitest
