// The exception of one type a piece of test code throws, for checking its message.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// The E that `f` throws, or nothing when it returns; other exceptions pass through and fail the test.
template <class E, class F>
std::optional<E> thrown(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

// The message of the E that `f` throws; empty when it throws nothing.
template <class E, class F>
std::string thrownWhat(F&& f) {
    const std::optional<E> e = thrown<E>(f);
    return e ? e->what() : std::string();
}

}  // namespace testsupport
