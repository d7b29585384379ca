/*
 * Checks the logging front end through LogCapture. Captured records keep their level, file and
 * line whatever the console level, and a failed VEK_CHECK becomes an error record carrying the
 * expression text and a stack trace. Captures and sinks are active only for their scope and stack
 * on one another.
 */
#include <gtest/gtest.h>

#include "lib/debug/Log.h"
#include "lib/debug/LogCapture.h"

namespace {

using vek::debug::Level;

TEST(Log, SinksSeeEveryRecordWhateverTheConsoleLevel) {
    // The console is off, yet the Debug record below still reaches the capture.
    vek::debug::setConsoleLevel(Level::Off);
    vek::debug::LogCapture capture;
    VEK_LOG(Level::Debug, "Here", "quiet detail");
    VEK_LOG(Level::Warning, "Here", "a warning");
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, Level::Debug);
    EXPECT_EQ(entries[1].file, "Here");
    EXPECT_GT(entries[1].line, 0);
    EXPECT_EQ(capture.warnings(), std::vector<std::string>{"a warning"});
}

TEST(Log, AssertionsCarryTheExpressionAndAStackTrace) {
    vek::debug::LogCapture capture;
    const int value = 3;
    // VEK_CHECK returns the condition, and only a false one is logged, hence the single entry.
    EXPECT_TRUE(VEK_CHECK("Here", value == 3));
    EXPECT_FALSE(VEK_CHECK("Here", value == 4));
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].assertion);
    EXPECT_EQ(entries[0].level, Level::Error);
    EXPECT_EQ(entries[0].message, "value == 4");
    EXPECT_FALSE(entries[0].stackTrace.empty());
}

// Captures end with their scope and nested ones both listen; a throwing sink does not reach the caller.
TEST(Log, CapturesNestAndAFaultySinkDoesNotReachTheCaller) {
    vek::debug::LogCapture outer;
    {
        // The throwing sink and the inner capture both end at the closing brace; after it, only
        // the outer capture hears.
        vek::debug::ScopedSink throwing([](const vek::debug::Record&) { throw std::runtime_error("sink"); });
        vek::debug::LogCapture inner;
        EXPECT_NO_THROW(VEK_LOG(Level::Info, "Here", "both"));
        EXPECT_EQ(inner.messages(Level::Info).size(), 1u);
    }
    VEK_LOG(Level::Info, "Here", "outer only");
    EXPECT_EQ(outer.messages(Level::Info), (std::vector<std::string>{"both", "outer only"}));
}

}  // namespace
