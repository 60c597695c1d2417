// The pure steps of the command loop: line ends, splitting and what each reply charges.
#include "session/command_loop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "maildir/commit.h"
#include "maildir/message_table.h"
#include "maildir/placement.h"
#include "settings.h"
#include "unit_support.h"

namespace session {
namespace {

// Copies bytes (NULs included) into the LineBuffer as the channel leaves a line read.
char* load(std::string_view bytes) {
    // The buffer is shared, so a line and the views split from it hold only until the next load.
    // The bytes and their NUL must fit in it.
    char* line = channel::line_buffer.text.data();
    std::memcpy(line, bytes.data(), bytes.size());
    // strip_line_end finds the length with strlen, so without this NUL it would run on into what
    // an earlier case left behind.
    line[bytes.size()] = '\0';
    return line;
}

using CommandLoop = unit::StateTest;

// Order matters: LF is looked for first, then CR, each once. "NOOP\n\r" ends in CR, so no LF is
// cut, the CR goes and "NOOP\n" remains. A NUL inside the line ends it early, since the length
// comes from strlen.
TEST_F(CommandLoop, StripsOneLineFeedThenOneCarriageReturn) {
    struct Case { std::string_view read; const char* line; };
    // Cases with a NUL give their size, as a view made from the bare literal would stop at the
    // NUL.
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

// The word and the argument must be views into the loaded line itself, not copies, with only the
// word lowercased.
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
        // The NUL replaces the first space; where the line has no space, it is the one that load
        // wrote.
        EXPECT_EQ(line[split.word.size()], '\0');  // the word is NUL-terminated in place
        // A line without a space leaves the argument a default view with no data pointer, so its
        // position can be checked only when it holds something.
        if (!split.argument.empty()) {
            // The argument runs to the end of the line. "USER  Alice  " has 13 bytes and its
            // argument 7, so it starts at offset 6, past both spaces.
            EXPECT_EQ(split.argument.data(), line + (std::strlen(c.line) - split.argument.size()));
        }
    }
}

// Covers the whole-word match, the state gate and the charge. "RETR garbage" before login gets the
// gate's reply, not one about its number, because dispatch checks the state before it calls the
// handler. QUIT is left out, since its handler ends the process.
TEST_F(CommandLoop, AnswersAndChargesByWordAndState) {
    constexpr const char* CAPABILITIES = "+OK \r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";
    // These two counters supply the figures in the NOOP reply expected in TRANSACTION state.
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
        // dispatch takes the state by reference and may change it, so it gets a copy, and the
        // check below shows that none of these lines moves the session on.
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

// The junk limit never commits. Its own reply may fail to be written, which aborts the
// session; even under -c with a deletion pending the abort must then leave the mailbox.
TEST_F(CommandLoop, JunkLimitWhoseReplyFailsCommitsNothing) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/zoderaza-junk-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string maildir = pattern;
    std::filesystem::create_directories(maildir + "/cur");
    std::FILE* message = std::fopen((maildir + "/cur/1.msg").c_str(), "w");
    ASSERT_NE(message, nullptr);
    std::fputs("x\n", message);
    std::fclose(message);
    // This reply is 38 bytes, so fifty of them make 1900, which is both the file size limit set
    // below and the size expected at the end.
    const std::string reply = "+OK maildir: 0 message(s) 0 octet(s)\r\n";

    // Runs in the child process of the exit test, so the changed directory, descriptors, limit and
    // globals do not touch the other tests.
    auto give_up_with_failing_reply = [&] {
        if (chdir(maildir.c_str()) != 0 || !maildir::add_message("1.msg", 2, 1, 0))
            std::_Exit(2);
        maildir::place_messages();
        // A commit would now have a deletion to carry out, which is what makes the surviving file
        // proof that none took place.
        maildir::message_table.entries[0]->flags |= maildir::MSG_DELETED;
        maildir::message_table.live_count = 0;
        maildir::message_table.live_bytes = 0;
        settings.commit_on_error = true;
        // Arms the step that give_up has to clear before it replies; left armed, it would run when
        // that reply fails.
        channel::set_abort_step(maildir::commit_on_error);
        // Fifty NOOPs whose replies fit the output file; the give-up reply does not.
        std::FILE* input = std::fopen("input", "w+");
        for (int i = 0; i < JUNK_BUDGET; ++i)
            std::fputs("NOOP\r\n", input);
        // Flushes the lines to the file and moves its offset back to the start. Descriptor 0
        // shares that offset and would otherwise begin at end of file.
        std::rewind(input);
        dup2(fileno(input), 0);
        int output = open("output", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(output, 1);
        // Passing the size limit raises SIGXFSZ, which kills the process by default; once ignored,
        // the write fails with an error instead.
        std::signal(SIGXFSZ, SIG_IGN);
        // The fiftieth reply fills the file to its last allowed byte and also uses up the junk
        // budget, so the give-up reply is the first write to fail.
        rlimit limit{reply.size() * JUNK_BUDGET, reply.size() * JUNK_BUDGET};
        setrlimit(RLIMIT_FSIZE, &limit);
        run_command_loop(ProtocolState::TRANSACTION);
    };
    EXPECT_EXIT(give_up_with_failing_reply(), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(std::filesystem::exists(maildir + "/cur/1.msg"));
    // Exit status 0 would also follow a give-up reply that was sent, so the size is what shows
    // that all fifty NOOP replies were written and nothing after them.
    EXPECT_EQ(std::filesystem::file_size(maildir + "/output"), reply.size() * JUNK_BUDGET);
    std::filesystem::remove_all(maildir);
}

}  // namespace
}  // namespace session
