// A file operation that failed, with the path and the reason in its message.
#pragma once

#include <string>
#include <utility>

#include "lib/Exception.h"

namespace vek::filesystem {

class FileException : public CloneableException<FileException> {
public:
    using CloneableException::CloneableException;
    // The message is "'path': reason"; both parts stay apart for callers that word it their way.
    FileException(std::string path, std::string reason)
        : CloneableException("'" + path + "': " + reason), path_(std::move(path)), reason_(std::move(reason)) {}

    const std::string& path() const noexcept { return path_; }
    // The reason alone, or the whole message when the exception was made without a path.
    const std::string& reason() const noexcept { return path_.empty() ? message() : reason_; }

private:
    std::string path_, reason_;
};

}  // namespace vek::filesystem
