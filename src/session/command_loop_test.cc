// The pure steps of the command loop: line ends, splitting and what each reply charges.
#include "session/command_loop.h"

#include <cstring>
#include <string>

#include "channel/line_buffer.h"
#include "maildir/message_table.h"
#include "session/settings.h"
#include "unit_support.h"

namespace session {
namespace {

// Copies bytes (NULs included) into the LineBuffer as fgets would leave them.
char* load(std::string_view bytes) {
    char* line = channel::line_buffer.text.data();
    std::memcpy(line, bytes.data(), bytes.size());
    line[bytes.size()] = '\0';
    return line;
}

using CommandLoop = unit::StateTest;

TEST_F(CommandLoop, StripsOneLineFeedThenOneCarriageReturn) {
    struct Case { std::string_view read; const char* line; };
    const Case cases[] = {
        {"NOOP\r\n", "NOOP"},     {"NOOP\n", "NOOP"},       {"NOOP\r", "NOOP"},
        {"NOOP\r\r\n", "NOOP\r"}, {"NOOP\n\n", "NOOP\n"},   {"NOOP\n\r", "NOOP\n"},
        {"\r\n", ""},             {"", ""},                 {"NOOP", "NOOP"},
        {std::string_view("NO\0OP\r\n", 7), "NO"},
        {std::string_view("\0NOOP\r\n", 7), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.read)));
        char* line = load(c.read);
        int length = strip_line_end(line);
        EXPECT_EQ(length, static_cast<int>(std::strlen(c.line)));
        EXPECT_STREQ(line, c.line);
    }
}

TEST_F(CommandLoop, SplitsWordAndArgumentInPlace) {
    struct Case { const char* line; const char* word; const char* argument; };
    const Case cases[] = {
        {"NOOP", "noop", ""},
        {"NoOp x", "noop", "x"},
        {"USER  Alice  ", "user", "Alice  "},  // case and trailing spaces kept
        {"RETR 1 2", "retr", "1 2"},
        {"CAPA   ", "capa", ""},               // spaces only: no argument
        {" NOOP", "", "NOOP"},                 // a leading space gives an empty word
        {"", "", ""},
        {"NOOP\tx", "noop\tx", ""},            // only the space separates
        {"PASS Secret Word", "pass", "Secret Word"},
        {"\xC4QUIT", "\xC4quit", ""},          // bytes beyond ASCII stay as they are
        {"[@`{Z", "[@`{z", ""},                // neighbours of A..Z are not letters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char* line = load(c.line);
        CommandLine split = split_command(line, static_cast<int>(std::strlen(c.line)));
        EXPECT_EQ(split.word, c.word);
        EXPECT_EQ(split.argument, c.argument);
        EXPECT_EQ(split.word.data(), line);
        EXPECT_EQ(line[split.word.size()], '\0');  // the word is NUL-terminated in place
        if (!split.argument.empty()) {
            EXPECT_EQ(split.argument.data(), line + (std::strlen(c.line) - split.argument.size()));
        }
    }
}

TEST_F(CommandLoop, AnswersAndChargesByWordAndState) {
    constexpr const char* CAPABILITIES = "+OK \r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";
    maildir::message_table.live_count = 2;
    maildir::message_table.live_bytes = 345;
    struct Case { ProtocolState state; const char* line; const char* reply; Charge charge; };
    const auto A = ProtocolState::AUTHORIZATION;
    const auto T = ProtocolState::TRANSACTION;
    const Case cases[] = {
        {A, "NOOP", "+OK\r\n", Charge::CHARGED},
        {A, "noop anything", "+OK\r\n", Charge::CHARGED},
        {T, "NOOP", "+OK maildir: 2 message(s) 345 octet(s)\r\n", Charge::CHARGED},
        {A, "CAPA", CAPABILITIES, Charge::CHARGED},
        {T, "capa", CAPABILITIES, Charge::CHARGED},
        {A, "CAPA x", "-ERR unexpected argument\r\n", Charge::CHARGED},
        {T, "CAPA x", "-ERR unexpected argument\r\n", Charge::CHARGED},
        {A, "LIST", "-ERR user/pass first\r\n", Charge::CHARGED},
        {A, "UIDL 1", "-ERR user/pass first\r\n", Charge::CHARGED},
        {A, "STAT", "-ERR user/pass first\r\n", Charge::CHARGED},
        {A, "TOP 1 5", "-ERR user/pass first\r\n", Charge::CHARGED},
        {A, "RETR garbage", "-ERR user/pass first\r\n", Charge::CHARGED},
        {A, "DELE", "-ERR user/pass first\r\n", Charge::CHARGED},
        {A, "RSET", "-ERR user/pass first\r\n", Charge::CHARGED},
        {A, "NOOPS", "-ERR command not recognized\r\n", Charge::CHARGED},
        {A, "NOO", "-ERR command not recognized\r\n", Charge::CHARGED},
        {A, "TOPS 1", "-ERR command not recognized\r\n", Charge::CHARGED},
        {T, "", "-ERR command not recognized\r\n", Charge::CHARGED},
        {A, " NOOP", "-ERR command not recognized\r\n", Charge::CHARGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ProtocolState state = c.state;
        Charge charge{};
        std::string sent = unit::capture([&] {
            char* line = load(c.line);
            charge = dispatch(split_command(line, static_cast<int>(std::strlen(c.line))), state);
        });
        EXPECT_EQ(sent, c.reply);
        EXPECT_EQ(charge, c.charge);
        EXPECT_EQ(state, c.state);
    }
}

}  // namespace
}  // namespace session
