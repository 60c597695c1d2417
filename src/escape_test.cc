// Escaping text from outside: one form for every rewritten byte, nothing else touched.
#include "escape.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

// Keep room at 64 or less: escape_text writes its NUL at out[length], so 65 bytes are just enough.
// The strlen check holds even for input with a NUL byte, which comes out as "\x00".
std::string escaped(std::string_view text, Kept kept, std::size_t room = 64) {
    char out[65];
    std::size_t length = escape_text(text, kept, out, room);
    EXPECT_EQ(length, std::strlen(out));
    // Output cut short by room is shorter than escaped_length, so these two checks need the whole
    // form to fit.
    if (room >= escaped_length(text, kept)) {
        EXPECT_EQ(length, escaped_length(text, kept));
        EXPECT_EQ(needs_escape(text, kept), std::string(out) != text);
    }
    return out;
}

TEST(Escape, RewritesEveryByteOutsideTheKeptRange) {
    using namespace std::string_literals;
    struct Case {
        // A std::string keeps its length, so the case "n\0m"s reaches escape_text as three bytes.
        std::string text;
        Kept kept;
        const char* want;
    };
    const Case cases[] = {
        {"alice", Kept::PRINTABLE, "alice"},
        {"a b\\c~", Kept::PRINTABLE, "a b\\c~"},
        {"a\x1b[31mred", Kept::PRINTABLE, "a\\x1b[31mred"},
        {"x\r\ny", Kept::PRINTABLE, "x\\x0d\\x0ay"},
        {"\x7f\x80\xff"s, Kept::PRINTABLE, "\\x7f\\x80\\xff"},
        {"n\0m"s, Kept::PRINTABLE, "n\\x00m"},
        {"1.a b", Kept::VISIBLE, "1.a\\x20b"},
        {"1.evil\r\n.\r\n+OK", Kept::VISIBLE, "1.evil\\x0d\\x0a.\\x0d\\x0a+OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(escaped(c.text, c.kept), c.want);
    }
}

TEST(Escape, StopsBeforeAFormThatWouldNotFit) {
    // After "ab" the form needs 2 + 4 = 6 characters: room 5 drops it whole, room 6 just holds it.
    EXPECT_EQ(escaped("ab\x01", Kept::PRINTABLE, 5), "ab");
    EXPECT_EQ(escaped("ab\x01", Kept::PRINTABLE, 6), "ab\\x01");
    EXPECT_EQ(escaped("abc", Kept::PRINTABLE, 2), "ab");
}

TEST(Escape, LoggableCopiesOnlyWhatNeedsIt) {
    const char* plain = "bob";
    // Compares pointers, not characters: plain text must come back uncopied.
    EXPECT_EQ(loggable(plain), plain);
    EXPECT_STREQ(loggable("b\tob"), "b\\x09ob");
}

}  // namespace
