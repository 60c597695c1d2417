// RETR and TOP seen from a client: exact wire bytes, refusals and their charges, a file
// that went away or cannot be read, and the debug trace.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

const char* const TWO_HEADERS = "From: a\nSubject: b\n\nbody one\n.dotted\nlast";

// Messages 1 to 8, oldest first, all in cur/ but the first.
const struct {
    const char* path;
    std::string content;
} FIXTURES[] = {
    {"new/1.crlf", "a\r\nb\r\n"},
    {"cur/2.inner-cr:2,", "a\rb\r\r\nc\n"},
    {"cur/3.dots:2,S", ".\n.x\na.b\n..\n\r\r.y\n"},
    {"cur/4.empty:2,", ""},
    {"cur/5.no-lf:2,", "last"},
    {"cur/6.two-headers:2,", TWO_HEADERS},
    {"cur/7.first-empty:2,", "\nbody\nmore\n"},
    {"cur/8.no-empty-line:2,", "no\nempty\nline"},
};

long fixture_bytes() {
    long total = 0;
    for (const auto& f : FIXTURES)
        total += static_cast<long>(f.content.size());
    return total;
}

// A process of the given user (or the tests' own) whose memory file serves as a regular
// file that fails to read: offset 0 is never mapped. The server's own would not do: it is
// not dumpable, so the file belongs to root, which a server of another user may not open.
class MemoryFileThatFails {
public:
    explicit MemoryFileThatFails(const std::optional<Options::Identity>& identity) {
        pid_ = fork();
        if (pid_ == 0) {
            if (identity && (setgroups(0, nullptr) != 0 || setgid(identity->gid) != 0 ||
                             setuid(identity->uid) != 0))
                _exit(125);
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until the exec the file is root's, as the forked test's.
        uid_t uid = identity ? identity->uid : getuid();
        auto execed = [&] {
            struct stat status {};
            return stat(path().c_str(), &status) == 0 && status.st_uid == uid &&
                   read_file("/proc/" + std::to_string(pid_) + "/comm") == "sleep\n";
        };
        for (int i = 0; i < 500 && !execed(); ++i)
            usleep(2000);
    }
    ~MemoryFileThatFails() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::string path() const { return "/proc/" + std::to_string(pid_) + "/mem"; }

private:
    pid_t pid_ = -1;
};

class Retrieval : public ::testing::Test {
protected:
    TempDir temp;
    std::string maildir = temp / "Maildir";

    void SetUp() override {
        make_maildir(maildir);
        time_t mtime = 1000;
        for (const auto& f : FIXTURES)
            write_file(maildir + "/" + f.path, f.content, mtime++);
    }
    // A pre-authenticated session past its greeting; with read_fault, the reads of one
    // file fail (the test preload's ZODERAZA_TEST_READ_FAULT).
    Session& open(std::vector<std::string> extra = {}, const std::string& read_fault = "") {
        Options options = preauth_options(maildir, std::move(extra));
        if (!read_fault.empty())
            options.env["ZODERAZA_TEST_READ_FAULT"] = read_fault;
        session_.emplace(options);
        EXPECT_EQ(session_->read_line(), report(8, fixture_bytes()) + "\r\n");
        return *session_;
    }
    std::optional<Session> session_;
};

// The byte rules and line counts, case by case, are the unit tests' (retrieval_test.cc,
// through cmd_retr on a real file). Here the whole way from a command line to the wire:
// the grammar as the loop hands it over, a count beyond every limit, a file read afresh
// for each retrieval, and sizes that LIST reports as the files' own.
TEST_F(Retrieval, SendsExactWireBytes) {
    const std::string two_headers_all =
        "+OK\r\nFrom: a\r\nSubject: b\r\n\r\nbody one\r\n..dotted\r\nlast\r\n.\r\n";
    struct Case {
        const char* command;
        std::string wire;
    };
    const Case cases[] = {
        {"RETR 3", "+OK\r\n..\r\n..x\r\na.b\r\n...\r\n..y\r\n.\r\n"},
        {"RETR 6", two_headers_all},
        {"TOP 6 0", "+OK\r\nFrom: a\r\nSubject: b\r\n\r\n.\r\n"},
        {"TOP 6 2", "+OK\r\nFrom: a\r\nSubject: b\r\n\r\nbody one\r\n..dotted\r\n.\r\n"},
        {"top 006 01  ", "+OK\r\nFrom: a\r\nSubject: b\r\n\r\nbody one\r\n.\r\n"},
        {"TOP 6 4294967296", two_headers_all},
        {"RETR 6", two_headers_all},
    };
    Session& session = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        session.send(std::string(c.command) + "\r\n");
        EXPECT_EQ(session.read_multiline(), c.wire);
    }
    // LIST reports the file sizes, not the octets sent.
    session.send("LIST\r\n");
    EXPECT_EQ(session.read_multiline(),
              "+OK\r\n1 6\r\n2 8\r\n3 17\r\n4 0\r\n5 4\r\n6 41\r\n7 11\r\n8 13\r\n.\r\n");
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_all(), report(8, fixture_bytes()) + "\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    // Retrieval changes nothing on disk.
    EXPECT_EQ(read_file(maildir + "/cur/6.two-headers:2,"), TWO_HEADERS);
}

// Each refusal, and whether it charges the junk budget.
TEST_F(Retrieval, RefusalsAndTheirCharges) {
    // What becomes of the file of message 2 after the scan: removed, or it opens but its
    // first read finds it gone.
    enum Second { KEPT, REMOVED, READ_GONE, READ_STALE };
    struct Case {
        const char* before;  // sent first, its reply ignored; nullptr for nothing
        Second second;
        const char* command;
        const char* reply;
        int charged;
    };
    const Case cases[] = {
        {nullptr, KEPT, "RETR", "-ERR argument expected", 1},
        {nullptr, KEPT, "RETR x", "-ERR number expected", 1},
        {nullptr, KEPT, "RETR 1x", "-ERR syntax error", 1},
        {nullptr, KEPT, "RETR 0", "-ERR no such message", 1},
        {nullptr, KEPT, "RETR 9", "-ERR no such message", 1},
        {nullptr, KEPT, "RETR 4294967297", "-ERR no such message", 1},
        {nullptr, KEPT, "RETR 1 2", "-ERR unexpected argument", 1},
        {nullptr, KEPT, "TOP", "-ERR argument expected", 1},
        {nullptr, KEPT, "TOP 1", "-ERR argument expected", 1},
        {nullptr, KEPT, "TOP 1 x", "-ERR number expected", 1},
        {nullptr, KEPT, "TOP 1 5x", "-ERR syntax error", 1},
        {nullptr, KEPT, "TOP 1 5 6", "-ERR unexpected argument", 1},
        {nullptr, KEPT, "TOP 9 0", "-ERR no such message", 1},
        {"DELE 1", KEPT, "RETR 1", "-ERR message deleted", 1},
        {"DELE 1", KEPT, "TOP 1 x y", "-ERR message deleted", 1},
        {nullptr, REMOVED, "RETR 2", "-ERR no such message", 0},
        {nullptr, REMOVED, "TOP 2 0", "-ERR no such message", 0},
        {nullptr, READ_GONE, "RETR 2", "-ERR no such message", 0},
        {nullptr, READ_STALE, "TOP 2 0", "-ERR no such message", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + std::to_string(c.second));
        std::string read_fault;
        if (c.second == READ_GONE || c.second == READ_STALE)
            read_fault = std::to_string(c.second == READ_GONE ? ENOENT : ESTALE) +
                         ":0:/cur/2.inner-cr:2,";
        Session& session = open({}, read_fault);
        if (c.before) {
            session.send(std::string(c.before) + "\r\n");
            session.read_line();
        }
        if (c.second == REMOVED)
            std::filesystem::remove(maildir + "/cur/2.inner-cr:2,");
        std::string reply;
        EXPECT_EQ(charges(session, c.command, &reply), c.charged);
        EXPECT_EQ(reply, std::string(c.reply) + "\r\n");
        EXPECT_EQ(session.wait_exit(), 0);
        if (c.second == REMOVED)
            write_file(maildir + "/cur/2.inner-cr:2,", FIXTURES[1].content, 1001);
    }
}

TEST_F(Retrieval, FileGoneSinceTheScanStaysListed) {
    Session& session = open();
    std::filesystem::remove(maildir + "/cur/5.no-lf:2,");
    for (int i = 0; i < 2; ++i) {
        session.send("RETR 5\r\n");
        EXPECT_EQ(session.read_line(), "-ERR no such message\r\n");
    }
    session.send("LIST 5\r\nRETR 6\r\n");
    EXPECT_EQ(session.read_line(), "+OK 5 4\r\n");
    EXPECT_EQ(session.read_multiline().substr(0, 14), "+OK\r\nFrom: a\r\n");
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_ERR),
              std::vector<std::string>{"[127.0.0.1] end of line from client"});
}

// A file that opens but fails its first read, as a network filesystem's lazy open of a
// file removed elsewhere does, is a file gone: nothing of the reply has been sent, so the
// answer is "-ERR no such message" (a message of new/ is looked for in cur/ first) and
// the session goes on. Only an error other than a file gone is logged.
TEST_F(Retrieval, ReadErrorBeforeTheFirstByteAnswersAsAFileGone) {
    const std::string eio = "[127.0.0.1][alice] error reading message file: Input/output error";
    struct Case {
        const char* what;
        std::string read_fault;
        bool memory_file;  // the file of message 3 is a link to a MemoryFileThatFails
        const char* command;
        std::string reply;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"EIO", "", true, "RETR 3", "-ERR no such message", {eio}},
        {"ENOENT", std::to_string(ENOENT) + ":0:/cur/3.dots:2,S", false, "TOP 3 0",
         "-ERR no such message", {}},
        {"ESTALE", std::to_string(ESTALE) + ":0:/cur/3.dots:2,S", false, "RETR 3",
         "-ERR no such message", {}},
        {"ENOENT, moved into cur/", std::to_string(ENOENT) + ":0:/new/1.crlf", false, "RETR 1",
         "+OK\r\nmoved\r\n.", {}},
        {"ESTALE, moved into cur/", std::to_string(ESTALE) + ":0:/new/1.crlf", false, "TOP 1 0",
         "+OK\r\nmoved\r\n.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session& session = open({}, c.read_fault);
        std::optional<MemoryFileThatFails> failing;
        if (c.memory_file) {
            failing.emplace(preauth_options(maildir).run_as);
            std::filesystem::remove(maildir + "/cur/3.dots:2,S");
            std::filesystem::create_symlink(failing->path(), maildir + "/cur/3.dots:2,S");
        }
        write_file(maildir + "/cur/1.crlf:2,S", "moved\n", 1000);
        converse(session, {{"DELE 8", "+OK"},
                           {c.command, c.reply},
                           {"RETR 7", "+OK\r\n\r\nbody\r\nmore\r\n."},
                           {"QUIT", report(7, fixture_bytes() - 13)}});
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(LOG_ERR), c.errors);
        EXPECT_FALSE(exists(maildir + "/cur/8.no-empty-line:2,"));  // the session went on
        std::filesystem::remove(maildir + "/cur/3.dots:2,S");
        std::filesystem::remove(maildir + "/cur/1.crlf:2,S");
        std::filesystem::remove(maildir + "/cur/1.crlf:2");
        write_file(maildir + "/cur/3.dots:2,S", FIXTURES[2].content, 1002);
        write_file(maildir + "/cur/8.no-empty-line:2,", FIXTURES[7].content, 1007);
        write_file(maildir + "/new/1.crlf", FIXTURES[0].content, 1000);
    }
}

// Once "+OK" and message bytes have gone out, a read error must not make a cut-off
// message look whole: the session ends without the closing line. Under -c the pending
// deletion is committed with the reason in the summary line.
TEST_F(Retrieval, ReadErrorAfterTheFirstBlockEndsTheSessionWithoutClosingLine) {
    std::string large;
    while (large.size() < 100000)
        large += "a line of a message larger than one read of the file\n";
    for (bool commit_on_error : {false, true}) {
        SCOPED_TRACE(commit_on_error ? "-c" : "without -c");
        std::vector<std::string> extra = {"-d"};
        if (commit_on_error)
            extra.push_back("-c");
        Session& session = open(extra, std::to_string(EIO) + ":1:/cur/3.dots:2,S");
        write_file(maildir + "/cur/3.dots:2,S", large, 1002);
        session.send("DELE 1\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        session.send("RETR 3\r\n");
        std::string sent = session.read_all(5s);
        EXPECT_TRUE(sent.starts_with("+OK\r\na line of a message")) << sent.substr(0, 40);
        EXPECT_GT(sent.size(), 10000u);
        EXPECT_LT(sent.size(), 20000u);
        EXPECT_FALSE(sent.ends_with("\r\n.\r\n"));
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(LOG_ERR),
                  std::vector<std::string>{
                      "[127.0.0.1][alice] error reading message file: Input/output error"});
        std::vector<std::string> debug = session.syslog_texts(LOG_DEBUG);
        ASSERT_GE(debug.size(), 2u);
        EXPECT_EQ(debug[debug.size() - 2], "out: +OK");
        EXPECT_EQ(debug.back(), "out: <message contents>");
        std::vector<std::string> summaries = session.syslog_texts(LOG_INFO);
        summaries.erase(summaries.begin());  // the connection line
        if (commit_on_error) {
            std::string left = std::to_string(fixture_bytes() - 6);
            EXPECT_EQ(summaries, std::vector<std::string>{
                                     "[127.0.0.1][alice] message read error (7/" + left +
                                     " msgs/bytes left, 1/6 deleted)"});
            EXPECT_FALSE(exists(maildir + "/new/1.crlf"));
        } else {
            EXPECT_TRUE(summaries.empty());
            EXPECT_TRUE(exists(maildir + "/new/1.crlf"));
        }
        write_file(maildir + "/cur/3.dots:2,S", FIXTURES[2].content, 1002);
        write_file(maildir + "/new/1.crlf", FIXTURES[0].content, 1000);
    }
}

TEST_F(Retrieval, DebugTracesThreeLinesPerRetrieval) {
    Session& session = open({"-d"});
    session.send("RETR 1\r\nTOP 6 1\r\nQUIT\r\n");
    EXPECT_EQ(session.read_multiline(), "+OK\r\na\r\nb\r\n.\r\n");
    session.read_multiline();
    session.read_all();
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_DEBUG),
              (std::vector<std::string>{
                  "out: " + report(8, fixture_bytes()),
                  "in: RETR 1",
                  "out: +OK",
                  "out: <message contents>",
                  "out: .",
                  "in: TOP 6 1",
                  "out: +OK",
                  "out: <message contents>",
                  "out: .",
                  "in: QUIT",
                  "out: " + report(8, fixture_bytes()),
              }));
}

}  // namespace
