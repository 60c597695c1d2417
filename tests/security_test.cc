// Hostile clients: passwords kept out of the debug log on every path that refuses them, and
// floods of bytes, commands and garbage answered within a small fixed memory.
#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

using Texts = std::vector<std::string>;

// Under AddressSanitizer each stream that a RETR opens and closes waits in the quarantine,
// so the server's memory grows with the retrievals there, and only there.
#ifdef __SANITIZE_ADDRESS__
constexpr bool FREED_MEMORY_REUSED = false;
#else
constexpr bool FREED_MEMORY_REUSED = true;
#endif

// The peak resident memory of a live process so far, in kB (VmHWM).
long peak_memory_kb(pid_t pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Sends bytes from a thread of its own while the caller reads the replies, so that
// neither side's buffers fill up and block the other. A server that has gone makes the
// thread's write fail, over pipes without SIGPIPE too.
class Sender {
public:
    Sender(Session& session, std::string bytes)
        : thread_([&session, bytes = std::move(bytes)] {
              sigset_t pipe;
              sigemptyset(&pipe);
              sigaddset(&pipe, SIGPIPE);
              pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
              session.send(bytes);
          }) {}
    ~Sender() { thread_.join(); }

private:
    std::thread thread_;
};

// Reads count single-line replies; each one is counted in replies.
std::map<std::string, int> read_replies(Session& session, std::size_t count) {
    std::map<std::string, int> replies;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = session.read_line();
        if (line.empty())
            break;
        ++replies[line];
    }
    return replies;
}

// Reads replies until size bytes have come, or the server stops sending.
std::string read_bytes(Session& session, std::size_t size) {
    std::string received;
    while (received.size() < size) {
        std::string more = session.read_line();
        if (more.empty())
            break;
        received += more;
    }
    return received;
}

// A mailbox of three small messages, one of them with a long header.
void small_mailbox(const TempDir& dir) {
    make_maildir(dir.path());
    write_file(dir / "new/1000.a", "Subject: one\n\nfirst\n", 1000);
    write_file(dir / "cur/1001.b:2,S", "Subject: two\n" + std::string(3000, 'h') + "\n\nsecond\n",
               1001);
    write_file(dir / "cur/1002.c:2,", "third\n", 1002);
}

// PASS before USER, in each of its forms, is the spine's trace test; here the refusals
// that come later: a login tried against an account that does not exist, and PASS in a
// session that is pre-authenticated.
TEST(Security, RefusedPasswordsStayOutOfTheDebugLog) {
    const std::string secret = "Unique-" + std::to_string(getpid()) + "-p4ss word";
    TempDir dir;
    small_mailbox(dir);
    struct Case {
        const char* what;
        Options options;
        std::string lines;
    };
    Options plain;
    plain.args = {"-d", "-r", "127.0.0.1"};
    plain.env = {{"ZODERAZA_TEST_DELAY", "none"}};  // the refused login's delay
    const Case cases[] = {
        {"no such account", plain, "USER nobody-here\r\npass   " + secret + "\r\n"},
        {"pre-authenticated", preauth_options(dir.path(), {"-d"}),
         "PASS " + secret + "\r\nPASS  " + secret + "\r\nQUIT\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(c.options);
        session.send(c.lines);
        std::string replies = session.read_all();
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_NE(replies.find("-ERR "), std::string::npos);
        for (const std::string& text : session.syslog_texts())
            EXPECT_EQ(text.find("p4ss"), std::string::npos) << text;
        EXPECT_EQ(session.error_output().find("p4ss"), std::string::npos);
    }
}

// Pre-authenticated, the server keeps the identity it starts with and follows whatever
// the Maildir's owner put there. As root (really, or as uid_wrapper makes it believe) it
// refuses to start, says why on standard error and in the log, and touches nothing; as
// the owner, a message linked to a file of root's stays unread.
TEST(Security, PreAuthenticatedModeRefusesRoot) {
    TempDir dir;
    TempDir elsewhere;
    make_maildir(dir.path());
    write_file(dir / "tmp/1000.stale", "left by a delivery\n", 1000);
    write_file(elsewhere / "secret", "root's alone\n");
    chmod((elsewhere / "secret").c_str(), 0600);
    ASSERT_EQ(symlink((elsewhere / "secret").c_str(), (dir / "new/1000.link").c_str()), 0);
    const std::string refusal =
        "pre-authenticated mode refused as root: start it as the mailbox's owner";
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-u", "alice"}, std::vector<std::string>{"-a"}}) {
        SCOPED_TRACE(mode[0]);
        Options root;
        root.argv0 = "zoderaza";
        root.args = mode;
        root.args.insert(root.args.end(), {"-m", dir.path(), "-r", "127.0.0.1"});
        if (geteuid() != 0) {
            root.preload = {uid_wrapper_library()};
            root.env = {{"UID_WRAPPER", "1"}, {"UID_WRAPPER_ROOT", "1"}};
        }
        Session session(root);
        EXPECT_EQ(session.read_all(), "");
        EXPECT_EQ(session.wait_exit(), 1);
        EXPECT_EQ(session.error_output(), "zoderaza: " + refusal + "\n");
        EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{refusal});
        EXPECT_EQ(session.syslog_texts().size(), 1u);
        EXPECT_TRUE(exists(dir / "tmp/1000.stale"));
    }
    if (geteuid() != 0)
        return;  // the owner would be the tests' user, who may read the file
    Session owner(preauth_options(dir.path()));
    EXPECT_EQ(owner.read_line(), "+OK maildir: 1 message(s) 13 octet(s)\r\n");
    converse(owner, {{"RETR 1", "-ERR no such message"}});
    owner.close_input();
    EXPECT_EQ(owner.wait_exit(), 0);
    EXPECT_EQ(first_of(owner.syslog_texts(LOG_ERR)),
              "[127.0.0.1][alice] unable to open message file " + dir.path() +
                  "/new/1000.link: Permission denied");
}

// 10 MB without a single line end: read in pieces of a fixed size, each answered.
TEST(Security, TenMegabytesWithoutALineEnd) {
    constexpr std::size_t TEN_MB = 10 << 20;
    TempDir dir;
    small_mailbox(dir);

    // Junk pieces use up the budget: fifty answers, the give-up, and the end. Over pipes,
    // since a socket closed with input unread is reset and may lose the last replies.
    {
        Options options = preauth_options(dir.path());
        options.pipes = true;
        Session session(options);
        session.read_line();
        Sender sender(session, std::string(TEN_MB, 'x'));
        std::map<std::string, int> replies = read_replies(session, 52);
        EXPECT_EQ(replies, (std::map<std::string, int>{
                               {"-ERR command not recognized\r\n", 50},
                               {"-ERR too many junk received\r\n", 1}}));
        EXPECT_EQ(session.wait_exit(), 0);
    }

    // Pieces that each begin a DELE are free, so the session reads all 10 MB, one piece
    // of 1023 bytes at a time, and its memory does not grow.
    Session session(preauth_options(dir.path()));
    session.read_line();
    session.send("DELE " + std::string(1018, 'x'));
    EXPECT_EQ(session.read_line(), "-ERR number expected\r\n");
    long before = peak_memory_kb(session.pid());
    std::string piece = "DELE " + std::string(1018, 'x');
    std::string flood;
    while (flood.size() + piece.size() <= TEN_MB)
        flood += piece;
    std::size_t pieces = flood.size() / piece.size();
    {
        Sender sender(session, flood);
        std::map<std::string, int> replies = read_replies(session, pieces);
        EXPECT_EQ(replies, (std::map<std::string, int>{
                               {"-ERR number expected\r\n", static_cast<int>(pieces)}}));
    }
    long after = peak_memory_kb(session.pid());
    session.send("\r\nSTAT\r\nQUIT\r\n");
    EXPECT_EQ(session.read_line(), "-ERR command not recognized\r\n");
    EXPECT_EQ(session.read_line(), "+OK 3 3048\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_GT(before, 0);
    EXPECT_LT(after - before, 256) << "kB more after the flood: " << before << " -> " << after;
}

// Thousands of commands sent back to back: every one answered in order, none of them
// charged, and the memory stays where it was after the first round.
TEST(Security, ThousandsOfCommands) {
    TempDir dir;
    small_mailbox(dir);
    Session session(preauth_options(dir.path()));
    session.read_line();
    const std::string round =
        "STAT\r\nLIST\r\nUIDL 2\r\nRETR 1\r\nTOP 2 0\r\nDELE 3\r\nDELE 3\r\nRSET\r\nDELE\r\n";
    const std::string answers =
        "+OK 3 3048\r\n"
        "+OK\r\n1 20\r\n2 3022\r\n3 6\r\n.\r\n"
        "+OK 2 1001.b\r\n"
        "+OK\r\nSubject: one\r\n\r\nfirst\r\n.\r\n"
        "+OK\r\nSubject: two\r\n" + std::string(3000, 'h') + "\r\n\r\n.\r\n"
        "+OK\r\n"
        "-ERR message deleted\r\n"
        "+OK maildir: 3 message(s) 3048 octet(s)\r\n"
        "-ERR argument expected\r\n";
    session.send(round);
    ASSERT_EQ(read_bytes(session, answers.size()), answers);
    long before = peak_memory_kb(session.pid());

    constexpr int ROUNDS = 1000;  // 9000 commands
    std::string flood;
    for (int i = 0; i < ROUNDS; ++i)
        flood += round;
    std::string received;
    {
        Sender sender(session, flood);
        received = read_bytes(session, answers.size() * ROUNDS);
    }
    long after = peak_memory_kb(session.pid());
    EXPECT_EQ(received.size(), answers.size() * ROUNDS);
    for (int i = 0; i < ROUNDS && received.size() == answers.size() * ROUNDS; ++i)
        ASSERT_EQ(received.compare(i * answers.size(), answers.size(), answers), 0) << i;
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line(), "+OK maildir: 3 message(s) 3048 octet(s)\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    if (FREED_MEMORY_REUSED) {
        EXPECT_LT(after - before, 256) << "kB more after the commands: " << before << " -> "
                                       << after;
    }
}

// Binary garbage, NUL and bytes above 0x7F among it, in both states: answered line by
// line until the junk limit ends the session.
TEST(Security, BinaryGarbage) {
    TempDir dir;
    small_mailbox(dir);
    std::mt19937 random(77);
    std::string garbage(1 << 20, '\0');
    for (char& byte : garbage)
        byte = static_cast<char>(random());
    Options plain;
    plain.args = {"-r", "127.0.0.1"};
    for (Options options : {plain, preauth_options(dir.path())}) {
        options.pipes = true;  // see TenMegabytesWithoutALineEnd
        Session session(options);
        session.read_line();
        Sender sender(session, garbage);
        std::string replies = session.read_all();
        EXPECT_EQ(session.wait_exit(), 0);
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = replies.find("\r\n", at)) != std::string::npos; at += 2)
            ++lines;
        EXPECT_EQ(lines, 51u);
        EXPECT_TRUE(replies.ends_with("-ERR too many junk received\r\n"));
        EXPECT_EQ(session.syslog_texts(LOG_NOTICE).size(), 1u);
    }
}

}  // namespace
