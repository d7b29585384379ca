// Failures the host reports to its user: always "<subject>: <reason>", one line.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace noctiva::host {

class HostError : public std::runtime_error {
public:
    HostError(const std::string& subject, const std::string& reason)
        : std::runtime_error(subject + ": " + reason), subject_(subject), reason_(reason) {}
    const std::string& subject() const { return subject_; }
    const std::string& reason() const { return reason_; }

private:
    std::string subject_;
    std::string reason_;
};

// A mistake in what a front end was given (an option, an argument): reported as one line before
// anything is processed.
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// `text` with every control character shown escaped ("\n", "\t", "\x1b"), so that a message
// stays one line whatever a user's file name or value holds.
std::string oneLine(std::string_view text);
// `value` in double quotes, escaped as oneLine does.
std::string quotedValue(std::string_view value);

// The one name of `names` that `given` is probably a misspelling of: within a few edits (a swap
// of neighbours counts as one), ignoring case. None when nothing is that close.
std::optional<std::string> closestName(std::string_view given, const std::vector<std::string>& names);
// " (did you mean NAME?)" for the closest name, else "".
std::string didYouMean(std::string_view given, const std::vector<std::string>& names);

// An allocation the system refused, with its size.
class MemoryShortage : public std::bad_alloc {
public:
    explicit MemoryShortage(std::uint64_t bytes) : bytes_(bytes) {}
    const char* what() const noexcept override { return "not enough memory"; }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_;
};

// Whether `e` tells that memory (or the address space for a thread's stack) ran out.
inline bool isMemoryShortage(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const std::length_error*>(&e)) return true;
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    return system && (system->code() == std::errc::not_enough_memory ||
                      system->code() == std::errc::resource_unavailable_try_again);
}

// How a step that ran out of memory is told: "not enough memory for <what> (N MB)"; without the
// size when `bytes` is 0.
inline std::string notEnoughMemory(const std::string& what, std::uint64_t bytes) {
    return "not enough memory for " + what + (bytes ? " (" + std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB)" : "");
}

// notEnoughMemory for `e`, which isMemoryShortage: `bytes` is what the step needs, unless the
// allocation that failed asked for more.
inline std::string notEnoughMemory(const std::string& what, std::uint64_t bytes, const std::exception& e) {
    const auto* shortage = dynamic_cast<const MemoryShortage*>(&e);
    return notEnoughMemory(what, shortage && shortage->bytes() > bytes ? shortage->bytes() : bytes);
}

}  // namespace noctiva::host
