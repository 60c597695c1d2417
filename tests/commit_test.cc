// The end of a session with a mailbox, seen on disk and in the log: QUIT, the summary
// line, the commit and the commit on an aborted session.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

struct Message {
    const char* dir;
    const char* name;
    const char* content;
    time_t mtime;
};

// Message 1 in new/, messages 2 and 3 in cur/: 4, 7 and 14 bytes, 25 in all.
const Message EXAMPLE[] = {
    {"new", "1000.a.host", "one\n", 1000},
    {"cur", "2000.b.host:2,S", "second\n", 2000},
    {"cur", "3000.c.host:2,", "third message\n", 3000},
};
const char* const EXAMPLE_GREETING = "+OK maildir: 3 message(s) 25 octet(s)\r\n";

// Every summary line the session logged, at any priority.
std::vector<std::string> summaries(Session& session) {
    std::vector<std::string> found;
    for (const std::string& text : session.syslog_texts())
        if (text.find("msgs/bytes left") != std::string::npos)
            found.push_back(text);
    return found;
}

// Every path below dir with its content ("<dir>" for directories).
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::string path = entry.path().string().substr(dir.size());
        files[path] = entry.is_directory() ? "<dir>" : read_file(entry.path().string());
    }
    return files;
}

class Commit : public ::testing::Test {
protected:
    TempDir temp;
    std::string maildir = temp / "Maildir";

    void SetUp() override { make_maildir(maildir); }
    // Gives a case of a table a Maildir of its own in place of the one before.
    void fresh_maildir() {
        case_dir.emplace();
        maildir = *case_dir / "Maildir";
        make_maildir(maildir);
    }
    void put(const Message& m) {
        write_file(maildir + "/" + m.dir + "/" + m.name, m.content, m.mtime);
    }
    void put_example() {
        for (const Message& m : EXAMPLE)
            put(m);
    }
    std::vector<std::string> in(const char* dir) { return list_dir(maildir + "/" + dir); }
    std::string file(const std::string& path) { return read_file(maildir + "/" + path); }

    std::optional<TempDir> case_dir;
};

TEST_F(Commit, QuitAppliesDeletionsAndMovesNewMessages) {
    struct Case {
        Exchange before;
        std::string quit;
        std::string reply;
        std::string summary;
        std::vector<std::string> cur;
    };
    const Case cases[] = {
        {{{"DELE 2", "+OK"}}, "QUIT",
         "+OK maildir: 2 message(s) 18 octet(s)",
         "[127.0.0.1][alice] client quit (2/18 msgs/bytes left, 1/7 deleted)",
         {"1000.a.host:2", "3000.c.host:2,"}},
        // Any argument is ignored; the deleted figures are differences, 0 after RSET.
        {{{"DELE 2", "+OK"}, {"RSET", "+OK maildir: 3 message(s) 25 octet(s)"}},
         "quit now please",
         "+OK maildir: 3 message(s) 25 octet(s)",
         "[127.0.0.1][alice] client quit (3/25 msgs/bytes left, 0/0 deleted)",
         {"1000.a.host:2", "2000.b.host:2,S", "3000.c.host:2,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        fresh_maildir();
        put_example();
        Session session(preauth_options(maildir));
        ASSERT_EQ(session.read_line(), EXAMPLE_GREETING);
        converse(session, c.before);
        session.send(c.quit + "\r\n");
        EXPECT_EQ(session.read_line(), c.reply + "\r\n");
        // The reply comes only once the commit has run.
        EXPECT_EQ(in("new"), std::vector<std::string>{});
        EXPECT_EQ(in("cur"), c.cur);
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(file("cur/1000.a.host:2"), "one\n");
        EXPECT_EQ(file("cur/3000.c.host:2,"), "third message\n");
        EXPECT_EQ(summaries(session), std::vector<std::string>{c.summary});

        // The summary is logged before the reply is written.
        std::vector<LogRecord> log = session.log();
        std::size_t summary_at = log.size(), last_write = 0;
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i].kind == "syslog" && log[i].text == c.summary) {
                summary_at = i;
                EXPECT_EQ(log[i].priority, LOG_INFO);
            }
            if (log[i].kind == "write")
                last_write = i;
        }
        EXPECT_LT(summary_at, last_write);
    }
}

// The ":2" suffix is added unless a colon follows the first character, so the unique-id
// listing stays the same across the move.
TEST_F(Commit, MoveAddsInfoSuffixByTheColonRule) {
    struct Case {
        const char* name;
        const char* moved;
    };
    const Case cases[] = {
        {"plain", "plain:2"},
        {"with:colon", "with:colon"},
        {"flags:2,S", "flags:2,S"},
        {"x:", "x:"},
        {":leading", ":leading:2"},
    };
    time_t mtime = 1000;
    for (const Case& c : cases)
        put({"new", c.name, c.name, mtime++});
    std::string uids;
    {
        Session session(preauth_options(maildir));
        ASSERT_EQ(session.read_line(), "+OK maildir: 5 message(s) 34 octet(s)\r\n");
        session.send("UIDL\r\n");
        uids = session.read_multiline();
        converse(session, {{"QUIT", "+OK maildir: 5 message(s) 34 octet(s)"}});
        EXPECT_EQ(session.wait_exit(), 0);
    }
    EXPECT_EQ(in("new"), std::vector<std::string>{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file(std::string("cur/") + c.moved), c.name);
    }
    Session again(preauth_options(maildir));
    ASSERT_EQ(again.read_line(), "+OK maildir: 5 message(s) 34 octet(s)\r\n");
    again.send("UIDL\r\n");
    EXPECT_EQ(again.read_multiline(), uids);
}

TEST_F(Commit, DeletedMessageInNewIsRemovedNotMoved) {
    put_example();
    Session session(preauth_options(maildir));
    ASSERT_EQ(session.read_line(), EXAMPLE_GREETING);
    converse(session, {{"DELE 1", "+OK"}, {"QUIT", "+OK maildir: 2 message(s) 21 octet(s)"}});
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(in("new"), std::vector<std::string>{});
    EXPECT_EQ(in("cur"), (std::vector<std::string>{"2000.b.host:2,S", "3000.c.host:2,"}));
}

// "cur" is made (mode 0700) only when a message remains to be moved into it, and never
// under -n, which still removes the marked messages.
TEST_F(Commit, CurIsCreatedOnlyWhenMessagesRemainAndMayMove) {
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        Exchange exchange;
        std::vector<std::string> new_after;
        bool cur_made;
    };
    const Case cases[] = {
        {"one left", {}, {{"DELE 1", "+OK"}}, {}, true},
        {"all deleted", {}, {{"DELE 1", "+OK"}, {"DELE 2", "+OK"}}, {}, false},
        {"no move", {"-n"}, {{"DELE 1", "+OK"}}, {"2000.b.host"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_maildir();
        std::filesystem::remove(maildir + "/cur");
        put({"new", "1000.a.host", "one\n", 1000});
        put({"new", "2000.b.host", "second\n", 2000});
        Session session(preauth_options(maildir, c.extra));
        ASSERT_EQ(session.read_line(), "+OK maildir: 2 message(s) 11 octet(s)\r\n");
        converse(session, c.exchange);
        session.send("QUIT\r\n");
        EXPECT_EQ(session.read_line().rfind("+OK maildir: ", 0), 0u);
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(in("new"), c.new_after);
        struct stat status;
        ASSERT_EQ(stat((maildir + "/cur").c_str(), &status) == 0, c.cur_made);
        if (c.cur_made) {
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_EQ(in("cur"), std::vector<std::string>{"2000.b.host:2"});
        }
    }
}

TEST_F(Commit, QuietQuitLogsNoSummary) {
    put_example();
    Session session(preauth_options(maildir, {"-q"}));
    ASSERT_EQ(session.read_line(), EXAMPLE_GREETING);
    converse(session, {{"DELE 2", "+OK"}, {"QUIT", "+OK maildir: 2 message(s) 18 octet(s)"}});
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(), std::vector<std::string>{});
    EXPECT_EQ(in("cur"), (std::vector<std::string>{"1000.a.host:2", "3000.c.host:2,"}));
}

// How a test ends a session without QUIT, and the reason the server gives for it.
enum class Ending { END_OF_INPUT, TIMEOUT, BROKEN_PIPE };

Options aborting_options(const std::string& maildir, Ending ending,
                         std::vector<std::string> extra) {
    if (ending == Ending::TIMEOUT) {
        extra.push_back("-t");
        extra.push_back("1");
    }
    Options options = preauth_options(maildir, extra);
    options.pipes = ending == Ending::BROKEN_PIPE;
    return options;
}

void end_without_quit(Session& session, Ending ending) {
    switch (ending) {
    case Ending::END_OF_INPUT:
        session.close_input();
        break;
    case Ending::TIMEOUT:
        break;
    case Ending::BROKEN_PIPE:
        // The read end is gone before the reply is written: the write raises SIGPIPE.
        session.stop_reading();
        session.send("NOOP\r\n");
        break;
    }
    EXPECT_EQ(session.wait_exit(), 0);
}

// An aborted session commits under -c when a deletion is pending, and logs the summary
// with the reason as its text; otherwise it leaves the Maildir as the scan found it.
TEST_F(Commit, AbortCommitsOnlyUnderCommitOnErrorWithADeletionPending) {
    struct Case {
        const char* label;
        Ending ending;
        std::vector<std::string> extra;
        Exchange exchange;
        const char* summary;  // nullptr: nothing committed
    };
    const Exchange delete_second = {{"DELE 2", "+OK"}};
    const Case cases[] = {
        {"-c", Ending::END_OF_INPUT, {"-c"}, delete_second,
         "[127.0.0.1][alice] client read error (2/18 msgs/bytes left, 1/7 deleted)"},
        {"-c, time-out", Ending::TIMEOUT, {"-c"}, delete_second,
         "[127.0.0.1][alice] timeout (2/18 msgs/bytes left, 1/7 deleted)"},
        {"-c, broken pipe", Ending::BROKEN_PIPE, {"-c"}, delete_second,
         "[127.0.0.1][alice] pipe closed (2/18 msgs/bytes left, 1/7 deleted)"},
        // -q silences QUIT's summary, not this one.
        {"-c -q", Ending::END_OF_INPUT, {"-c", "-q"}, delete_second,
         "[127.0.0.1][alice] client read error (2/18 msgs/bytes left, 1/7 deleted)"},
        {"no -c", Ending::END_OF_INPUT, {}, delete_second, nullptr},
        {"no -c, broken pipe", Ending::BROKEN_PIPE, {}, {{"DELE 1", "+OK"}}, nullptr},
        {"nothing deleted", Ending::END_OF_INPUT, {"-c"}, {{"STAT", "+OK 3 25"}}, nullptr},
        {"nothing deleted, broken pipe", Ending::BROKEN_PIPE, {"-c"}, {}, nullptr},
        {"after RSET", Ending::END_OF_INPUT, {"-c"},
         {{"DELE 1", "+OK"}, {"RSET", "+OK maildir: 3 message(s) 25 octet(s)"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_maildir();
        put_example();
        std::map<std::string, std::string> before = snapshot(maildir);
        Session session(aborting_options(maildir, c.ending, c.extra));
        ASSERT_EQ(session.read_line(), EXAMPLE_GREETING);
        converse(session, c.exchange);
        end_without_quit(session, c.ending);
        const char* error = c.ending == Ending::END_OF_INPUT
                                ? "[127.0.0.1] end of line from client"
                            : c.ending == Ending::TIMEOUT ? "[127.0.0.1] timeout, exiting"
                                                         : "[127.0.0.1] pipe closed, exiting";
        EXPECT_EQ(session.syslog_texts(LOG_ERR), std::vector<std::string>{error});
        if (c.summary == nullptr) {
            EXPECT_EQ(summaries(session), std::vector<std::string>{});
            EXPECT_EQ(snapshot(maildir), before);
            continue;
        }
        EXPECT_EQ(summaries(session), std::vector<std::string>{c.summary});
        std::vector<std::string> info = session.syslog_texts(LOG_INFO);
        EXPECT_EQ(std::count(info.begin(), info.end(), c.summary), 1);
        EXPECT_EQ(in("new"), std::vector<std::string>{});
        EXPECT_EQ(in("cur"), (std::vector<std::string>{"1000.a.host:2", "3000.c.host:2,"}));
    }
}

TEST_F(Commit, JunkLimitCommitsNothing) {
    put_example();
    std::map<std::string, std::string> before = snapshot(maildir);
    Session session(preauth_options(maildir, {"-c"}));
    ASSERT_EQ(session.read_line(), EXAMPLE_GREETING);
    converse(session, {{"DELE 1", "+OK"}, {"DELE 2", "+OK"}});
    for (int i = 0; i < 50; ++i)
        converse(session, {{"NOOP", "+OK maildir: 1 message(s) 14 octet(s)"}});
    EXPECT_EQ(session.read_line(), "-ERR too many junk received\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_NOTICE),
              std::vector<std::string>{"[127.0.0.1][alice] too many junk commands, giving up"});
    EXPECT_EQ(summaries(session), std::vector<std::string>{});
    EXPECT_EQ(snapshot(maildir), before);
}

// The junk limit withdraws the commit on error before its reply: a give-up reply that
// cannot be written ends the session as a broken pipe, and still commits nothing.
TEST_F(Commit, JunkLimitWhoseReplyCannotBeWrittenCommitsNothing) {
    put_example();
    std::map<std::string, std::string> before = snapshot(maildir);
    Options options = preauth_options(maildir, {"-c"});
    options.pipes = true;
    Session session(options);
    ASSERT_EQ(session.read_line(), EXAMPLE_GREETING);
    // From here nothing is read: the server's pipe of one page takes the replies up to the
    // fiftieth charged one, and the give-up reply waits for room that never comes.
    ASSERT_EQ(fcntl(session.receiving_fd(), F_SETPIPE_SZ, 4096), 4096);
    const std::string junk_reply = "-ERR command not recognized\r\n";
    const std::string free_reply = "-ERR message deleted\r\n";  // DELE charges nothing
    const std::size_t give_up = std::string("-ERR too many junk received\r\n").size();
    std::string lines = "DELE 1\r\n";
    std::size_t replies = std::string("+OK\r\n").size() + 50 * junk_reply.size();
    while (replies + free_reply.size() <= 4096) {
        lines += "DELE 1\r\n";
        replies += free_reply.size();
    }
    ASSERT_GT(replies + give_up, 4096u);
    for (int i = 0; i < 50; ++i)
        lines += "JUNK\r\n";
    session.send(lines);
    int pending = 0;
    for (int wait = 0; wait < 1000 && static_cast<std::size_t>(pending) < replies; ++wait) {
        usleep(5000);
        ioctl(session.receiving_fd(), FIONREAD, &pending);
    }
    ASSERT_EQ(static_cast<std::size_t>(pending), replies);
    session.stop_reading();
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_NOTICE),
              std::vector<std::string>{"[127.0.0.1][alice] too many junk commands, giving up"});
    EXPECT_EQ(session.syslog_texts(LOG_ERR),
              std::vector<std::string>{"[127.0.0.1] pipe closed, exiting"});
    EXPECT_EQ(summaries(session), std::vector<std::string>{});
    EXPECT_EQ(snapshot(maildir), before);
}

// The commit runs before the reply; the abort that follows the failed reply finds the
// mailbox committed and neither logs nor commits a second time.
TEST_F(Commit, QuitWhoseReplyCannotBeWrittenCommitsOnce) {
    put_example();
    Options options = preauth_options(maildir, {"-c"});
    options.pipes = true;
    Session session(options);
    ASSERT_EQ(session.read_line(), EXAMPLE_GREETING);
    converse(session, {{"DELE 2", "+OK"}});
    session.stop_reading();
    session.send("QUIT\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(summaries(session), std::vector<std::string>{
        "[127.0.0.1][alice] client quit (2/18 msgs/bytes left, 1/7 deleted)"});
    EXPECT_EQ(session.syslog_texts(LOG_ERR),
              std::vector<std::string>{"[127.0.0.1] pipe closed, exiting"});
    std::vector<LogRecord> log = session.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, "syslog");  // the failed QUIT reply was written before it
    EXPECT_EQ(in("new"), std::vector<std::string>{});
    EXPECT_EQ(in("cur"), (std::vector<std::string>{"1000.a.host:2", "3000.c.host:2,"}));
}

// A Maildir that cannot be entered is an empty mailbox; the directory the server runs in
// is not taken for it, even when it looks like one.
TEST_F(Commit, UnenterableMaildirIsEmptyAndUntouched) {
    write_file(temp / "not-a-directory", "");
    put({"new", "1000.a.host", "one\n", 1000});
    std::filesystem::remove(maildir + "/cur");
    std::map<std::string, std::string> before = snapshot(temp.path());
    Options options = preauth_options(temp / "not-a-directory");
    options.cwd = maildir;
    Session session(options);
    ASSERT_EQ(session.read_line(), "+OK maildir: 0 message(s) 0 octet(s)\r\n");
    converse(session, {{"QUIT", "+OK maildir: 0 message(s) 0 octet(s)"}});
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(summaries(session), std::vector<std::string>{
        "[127.0.0.1][alice] client quit (0/0 msgs/bytes left, 0/0 deleted)"});
    EXPECT_EQ(snapshot(temp.path()), before);
}

// A message never replaces a file that cur/ already holds under its target name; it
// stays in new/ for the next session, and the other moves go on.
TEST_F(Commit, MoveNeverReplacesAnExistingFile) {
    put({"new", "1000.a.host", "one\n", 1000});
    put({"cur", "1000.a.host:2", "older one\n", 500});
    put({"new", "2000.b.host", "second\n", 2000});
    Session session(preauth_options(maildir));
    ASSERT_EQ(session.read_line(), "+OK maildir: 3 message(s) 21 octet(s)\r\n");
    converse(session, {{"QUIT", "+OK maildir: 3 message(s) 21 octet(s)"}});
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(in("new"), std::vector<std::string>{"1000.a.host"});
    EXPECT_EQ(file("new/1000.a.host"), "one\n");
    EXPECT_EQ(in("cur"), (std::vector<std::string>{"1000.a.host:2", "2000.b.host:2"}));
    EXPECT_EQ(file("cur/1000.a.host:2"), "older one\n");
    EXPECT_EQ(session.syslog_texts(LOG_ERR),
              (std::vector<std::string>{
                  "[127.0.0.1][alice] unable to move " + maildir + "/new/1000.a.host: File exists",
                  "[127.0.0.1][alice] commit incomplete: 0 deletion(s) and 1 move(s) not "
                  "carried out: File exists"}));
}

// Where the commit cannot be carried out, nothing of it is, and the log says so: the
// summary line first, as before every commit, then each removal and move that failed, in
// table order, then one line that counts them with the first error. The directories are
// made read-only, or cur/ unreadable, once the scan is over.
TEST_F(Commit, LogsWhatTheCommitLeftUndone) {
    const std::string denied = ": Permission denied";
    struct Case {
        const char* what;
        std::vector<Message> messages;
        bool without_cur;
        bool moved_behind;  // message 1 moved into cur/ after the scan, by another session
        std::vector<std::pair<std::string, mode_t>> modes;  // "" is the Maildir itself
        Exchange exchange;
        std::vector<std::string> logged;  // each with the Maildir's path for <m>
    };
    const Message one{"new", "1000.a.host", "one\n", 1000};
    const Message fourth{"new", "4000.d.host", "fourth\n", 4000};
    const std::pair<std::string, std::string> quit = {"QUIT",
                                                      "-ERR some deleted messages not removed"};
    const Exchange refused = {{"DELE 1", "+OK"}, quit};
    const Case cases[] = {
        {"read-only new/ and cur/",
         {EXAMPLE[0], EXAMPLE[1], EXAMPLE[2], fourth}, false, false,
         {{"new", 0555}, {"cur", 0555}},
         {{"DELE 1", "+OK"}, {"DELE 2", "+OK"}, quit},
         {"client quit (2/21 msgs/bytes left, 2/11 deleted)",
          "unable to remove <m>/new/1000.a.host" + denied,
          "unable to remove <m>/cur/2000.b.host:2,S" + denied,
          "unable to move <m>/new/4000.d.host" + denied,
          "commit incomplete: 2 deletion(s) and 1 move(s) not carried out" + denied}},
        // A move that finds no cur/ fails too; the count's error stays the first one.
        {"no cur/, and none can be made", {one, fourth}, true, false,
         {{"", 0555}, {"new", 0555}}, refused,
         {"client quit (1/7 msgs/bytes left, 1/4 deleted)",
          "unable to remove <m>/new/1000.a.host" + denied,
          "unable to move <m>/new/4000.d.host: No such file or directory",
          "commit incomplete: 1 deletion(s) and 1 move(s) not carried out" + denied}},
        {"a deleted message moved into a cur/ that cannot be read", {one}, false, true,
         {{"cur", 0300}}, refused,
         {"client quit (0/0 msgs/bytes left, 1/4 deleted)",
          "unable to read directory <m>/cur" + denied,
          "commit incomplete: 1 deletion(s) and 0 move(s) not carried out" + denied}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_maildir();
        if (c.without_cur)
            std::filesystem::remove(maildir + "/cur");
        long octets = 0;
        for (const Message& m : c.messages) {
            put(m);
            octets += static_cast<long>(std::string(m.content).size());
        }
        Options options = preauth_options(maildir);
        run_unprivileged(options, *case_dir, maildir);
        Session session(options);
        ASSERT_EQ(session.read_line(),
                  report(static_cast<int>(c.messages.size()), octets) + "\r\n");
        if (c.moved_behind)
            std::filesystem::rename(maildir + "/new/1000.a.host",
                                    maildir + "/cur/1000.a.host:2,");
        std::map<std::string, std::string> before = snapshot(maildir);
        for (const auto& [dir, mode] : c.modes)
            ASSERT_EQ(chmod((maildir + "/" + dir).c_str(), mode), 0);
        converse(session, c.exchange);
        EXPECT_EQ(session.wait_exit(), 0);
        for (const auto& [dir, mode] : c.modes)
            chmod((maildir + "/" + dir).c_str(), 0755);
        EXPECT_EQ(snapshot(maildir), before);

        std::vector<std::string> expected;
        for (std::string line : c.logged) {
            if (std::size_t at = line.find("<m>"); at != std::string::npos)
                line.replace(at, 3, maildir);
            expected.push_back("[127.0.0.1][alice] " + line);
        }
        std::vector<std::string> logged;
        for (const LogRecord& record : session.log()) {
            if (record.kind == "syslog" && (record.priority == LOG_ERR ||
                                            record.text.find("client quit") != std::string::npos))
                logged.push_back(record.text);
        }
        EXPECT_EQ(logged, expected);
        EXPECT_EQ(last_of(session.syslog_texts(LOG_INFO)), expected.front());
    }
}

}  // namespace
