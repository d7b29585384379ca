/*
 * Checks FastString's byte-based text and its conversion to and from wide strings, including
 * replacement of malformed input. Also checks how formatMessage fills its markers and that
 * Timestamp holds distant times.
 */
#include <gtest/gtest.h>

#include "lib/text/FastString.h"
#include "lib/text/Format.h"
#include "lib/text/Utf.h"
#include "lib/time/Timestamp.h"

namespace {

using vek::text::FastString;

TEST(FastString, WideRoundTripKeepsEveryPlane) {
    // The samples include characters outside the basic plane, which must stay valid and survive
    // the trip through wide text.
    const std::string samples[] = {"", "plain", "Grüße", "日本語", "emoji 🎉 and 𝄞", "\x7f\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"};
    for (const std::string& s : samples) {
        const FastString f(s);
        EXPECT_TRUE(f.isValidUtf8()) << s;
        EXPECT_EQ(FastString::fromWide(f.toWide()), f) << s;
    }
    // A character outside the basic plane is expected to become one wide character.
    EXPECT_EQ(FastString("🎉").toWide(), std::wstring(L"\U0001F389"));
    const std::wstring loneSurrogate{wchar_t(0xD800), L'x'};
    // A lone surrogate in wide input is replaced in the UTF-8 result, and the character after it
    // is kept.
    EXPECT_EQ(vek::text::wideToUtf8(loneSurrogate), "\xEF\xBF\xBDx");
}

TEST(FastString, MalformedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"\x80", L"\xFFFD"},                          // stray continuation byte
        {"\xC0\x80", L"\xFFFD\xFFFD"},                // overlong NUL
        {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},      // UTF-16 surrogate
        {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // past U+10FFFF
        {"a\xE2\x82", L"a\xFFFD\xFFFD"},             // truncated at the end
        {"\xE2(a", L"\xFFFD(a"},                     // bad continuation
    };
    for (const Case& c : cases) {
        // Each byte that cannot start or continue a valid sequence gets its own replacement, so,
        // for example, the four bad bytes past U+10FFFF give four replacements.
        EXPECT_FALSE(vek::text::isValidUtf8(c.bytes));
        EXPECT_EQ(vek::text::utf8ToWide(c.bytes), c.wide);
    }
}

// (Case-blind group names are the configuration's.)
TEST(FastString, ComparesBytes) {
    EXPECT_FALSE(FastString("groups").equalsIgnoreAsciiCase("group"));  // not a prefix match
    EXPECT_EQ(FastString("a") + "b", FastString("ab"));
    EXPECT_LT(FastString("a"), FastString("ab"));
    // A null pointer gives an empty string instead of failing.
    EXPECT_EQ(FastString(static_cast<const char*>(nullptr)), FastString());
    const std::string withNul("a\0b", 3);
    // The size counts the embedded NUL, because the length comes from the std::string, not from a
    // terminator.
    EXPECT_EQ(FastString(withNul).size(), 3u);
}

TEST(FormatMessage, FillsPositionalAndSequentialMarkers) {
    using vek::text::formatMessage;
    EXPECT_EQ(formatMessage("'%1'! Exception was %2", {"f", "e"}), "'f'! Exception was e");
    EXPECT_EQ(formatMessage("'%*' to '%*'", {"v", "t"}), "'v' to 't'");
    EXPECT_EQ(formatMessage("%2 %1", {"a", "b"}), "b a");
    // %% gives one percent sign; a marker with no argument and a lone % stay as written.
    EXPECT_EQ(formatMessage("100%% and %3 and %", {"a"}), "100% and %3 and %");
    EXPECT_EQ(formatMessage("%1", {"%2"}), "%2");  // arguments are not expanded again
}

TEST(Timestamp, HoldsTimesPast2038AndClampsFarOnes) {
    using vek::time::Timestamp;
    const auto t = Timestamp::fromSecondsSinceEpoch(4102444800);  // 2100-01-01
    EXPECT_EQ(Timestamp::fromTimePoint(t.toTimePoint()), t);
    const auto far = Timestamp::fromSecondsSinceEpoch(INT64_MAX);
    // The far value must still compare later than t, which a conversion that wrapped would fail.
    EXPECT_GT(far.toTimePoint(), t.toTimePoint());  // clamped, not wrapped
}

}  // namespace
