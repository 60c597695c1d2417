// Start-up, the command loop and the reply channel, seen from a client.
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <syslog.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

using Texts = std::vector<std::string>;

Options plain(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    Options options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.argv0 = "zoderaza";
    return options;
}

constexpr const char* CAPABILITIES = "+OK \r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";

const std::string VERSION_TEXT = std::string("zoderaza: Maildir POP3 daemon ") + VERSION +
                                 "\nWritten by the quarvel developers; free to use, change "
                                 "and pass on.\n";

constexpr const char* HELP_TEXT =
    "Options:\n"
    " -h - print this help and exit\n"
    " -V - print version info and exit\n"
    " -a - go to pre-auth mode (TRANSACTION state)\n"
    " -u user - pre-auth with username\n"
    " -r rhost - set remote host name/addr\n"
    " -R rhostvar - use ${rhostvar} as remote host name/addr\n"
    " -t tmout - set command timeout in secs\n"
    " -c - commit maildir on error - on communication errors,\n"
    "  update maildir just like on QUIT command\n"
    "  Note that this violates POP3 but sometimes helps with broken\n"
    "  mail clients on slow dialup links.\n"
    " -q - be somewhat syslog-quiet\n"
    " -d - debug mode (passwords will be logged!)\n"
    " -n - do not move messages to cur/\n"
    " -m maildir - cd to this maildir directory\n"
    "\n";

}  // namespace

TEST(Spine, GreetsAndQuits) {
    Session session(plain());
    EXPECT_EQ(session.read_line(), GREETING);
    // By now the handlers are installed: SIGALRM and SIGPIPE are caught, nothing else.
    std::string status = read_file("/proc/" + std::to_string(session.pid()) + "/status");
    std::size_t caught = status.find("SigCgt:");
    ASSERT_NE(caught, std::string::npos);
    EXPECT_EQ(std::stoull(status.substr(caught + 7), nullptr, 16),
              (1ull << (SIGALRM - 1)) | (1ull << (SIGPIPE - 1)));
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    std::vector<LogRecord> log = session.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].kind, "openlog");
    EXPECT_EQ(log[0].text, "zoderaza|" + std::to_string(LOG_PID) + "|" + std::to_string(LOG_MAIL));
    EXPECT_EQ(session.syslog_texts(LOG_INFO),
              (Texts{"connection from 127.0.0.1", "[127.0.0.1] client quit"}));
}

// Endings before the greeting: the texts of -V and -h, option errors and the rules of
// the argument vector. Each error's line, without the program name, is logged at LOG_ERR
// too (a super-server may send standard error to the client); -V and -h log nothing.
TEST(Spine, OptionsThatEndStartUp) {
    const std::string version = VERSION_TEXT;
    const std::string help = version + HELP_TEXT;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string out;
        std::string err;
        int status;
        bool unconnected = false;  // descriptor 0 a socket with no peer
    };
    const Case cases[] = {
        {{"-V"}, {}, version, "", 0},
        {{"-h"}, {}, help, "", 0},
        {{"-q", "-h", "-Z"}, {}, help, "", 0},  // what follows -h is never looked at
        {{"-V", "-R"}, {}, version, "", 0},
        {{"-R", "NOSUCH", "-V"}, {}, version, "", 0},
        {{"-Z", "-h"}, {}, "",
         "zoderaza: invalid option -- 'Z'\nzoderaza: try 'zoderaza -h' for the options\n", 1},
        {{"-t"}, {}, "",
         "zoderaza: option requires an argument -- 't'\n"
         "zoderaza: try 'zoderaza -h' for the options\n", 1},
        {{"-q", "-t", "5", "-x"}, {}, "",
         "zoderaza: invalid option -- 'x'\nzoderaza: try 'zoderaza -h' for the options\n", 1},
        {{"-r", "x", "stray"}, {}, "", "zoderaza: extra argument(s) in command line\n"
         "zoderaza: try 'zoderaza -h' for the options\n", 1},
        // Parsing stops at the first non-option, so these never reach -V.
        {{"stray", "-V"}, {}, "", "zoderaza: extra argument(s) in command line\n"
         "zoderaza: try 'zoderaza -h' for the options\n", 1},
        {{"--", "-V"}, {}, "", "zoderaza: extra argument(s) in command line\n"
         "zoderaza: try 'zoderaza -h' for the options\n", 1},
        {{"-R", "NOSUCH"}, {{"TCPREMOTEIP", "192.0.2.1"}}, "",
         "zoderaza: NOSUCH variable not set\n", 1},
        {{"-R", "EMPTY"}, {{"EMPTY", ""}, {"REMOTE_HOST", "h"}}, "",
         "zoderaza: EMPTY variable not set\n", 1},
        {{}, {}, "", "zoderaza: unable to get peer name: Transport endpoint is not connected\n",
         1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Options options = plain(c.args, c.env);
        options.unconnected = c.unconnected;
        Session session(options);
        EXPECT_EQ(session.read_all(), c.out);
        EXPECT_EQ(session.wait_exit(), c.status);
        EXPECT_EQ(session.error_output(), c.err);
        Texts logged;
        if (c.status != 0)
            logged.push_back(c.err.substr(10, c.err.find('\n') - 10));  // after "zoderaza: "
        EXPECT_EQ(session.syslog_texts(LOG_ERR), logged);
        EXPECT_EQ(session.syslog_texts().size(), logged.size());
        // Opened before the first error, or the line goes out under the C library's
        // default facility, which no mail log collects.
        std::vector<LogRecord> log = session.log();
        if (!logged.empty()) {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log[0].kind + " " + log[0].text,
                      "openlog zoderaza|" + std::to_string(LOG_PID) + "|" +
                          std::to_string(LOG_MAIL));
        }
    }
}

TEST(Spine, NamesTheClient) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        bool pipes;
        std::string peer;
        std::string host;
    };
    const Case cases[] = {
        {"IPv4 peer", {}, {}, false, "", "127.0.0.1"},
        {"IPv6 peer", {}, {}, false, "::1", "::1"},
        {"IPv4-mapped peer", {}, {}, false, "::ffff:127.0.0.1", "127.0.0.1"},
        {"no socket", {}, {}, true, "", "local"},
        {"TCPREMOTEIP first", {}, {{"TCPREMOTEIP", "192.0.2.7"}, {"REMOTE_HOST", "h.example"}},
         false, "", "192.0.2.7"},
        {"empty TCPREMOTEIP", {}, {{"TCPREMOTEIP", ""}, {"REMOTE_HOST", "h.example"}}, true, "",
         "h.example"},
        {"both empty", {}, {{"TCPREMOTEIP", ""}, {"REMOTE_HOST", ""}}, false, "", "127.0.0.1"},
        {"-r empty", {"-r", ""}, {{"TCPREMOTEIP", "192.0.2.7"}}, false, "", ""},
        {"last -r", {"-r", "first", "-r", "second"}, {}, false, "", "second"},
        {"-r before -R", {"-R", "NOSUCH", "-r", "given"}, {}, false, "", "given"},
        {"-R", {"-R", "CLIENT"}, {{"CLIENT", "c.example"}, {"TCPREMOTEIP", "192.0.2.7"}}, false,
         "", "c.example"},
        // A name from outside is escaped as a user name is: no line can be forged with it.
        {"TCPREMOTEIP with control bytes", {}, {{"TCPREMOTEIP", "192.0.2.7\n<13>x\x1b[2K\xff"}},
         false, "", "192.0.2.7\\x0a<13>x\\x1b[2K\\xff"},
        {"REMOTE_HOST with control bytes", {}, {{"REMOTE_HOST", "h\r\n<13>x"}}, false, "",
         "h\\x0d\\x0a<13>x"},
        {"-r with control bytes", {"-r", "\t<13>\x7f"}, {}, false, "", "\\x09<13>\\x7f"},
        {"-R with control bytes", {"-R", "CLIENT"}, {{"CLIENT", "c\n<13>x"}}, false, "",
         "c\\x0a<13>x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = plain(c.args, c.env);
        options.pipes = c.pipes;
        options.peer_address = c.peer;
        Session session(options);
        EXPECT_EQ(session.read_line(), GREETING);
        session.send("QUIT\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(),
                  (Texts{"connection from " + c.host, "[" + c.host + "] client quit"}));
    }
}

TEST(Spine, QuietLogsNeitherConnectionNorQuit) {
    Session session(plain({"-q"}));
    EXPECT_EQ(session.read_line(), GREETING);
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_TRUE(session.syslog_texts().empty());
    ASSERT_FALSE(session.log().empty());
    EXPECT_EQ(session.log()[0].kind, "openlog");
}

// Everything is sent at once: commands sent back to back are answered in turn, each reply
// in one write.
TEST(Spine, AnswersEachLineInTurn) {
    const std::string spaces(1018, ' ');
    struct Case { std::string line; std::vector<std::string> replies; };
    const std::string unknown = "-ERR command not recognized\r\n";
    const std::string gate = "-ERR user/pass first\r\n";
    const Case cases[] = {
        {"NOOP\r\n", {"+OK\r\n"}},
        {"noop\n", {"+OK\r\n"}},
        {"NoOp with words\r\n", {"+OK\r\n"}},
        {"NOOP\r\r\n", {unknown}},  // one CR only is removed
        {"NOOPS\r\n", {unknown}},
        {"NOO\r\n", {unknown}},
        {"NOOP\tx\r\n", {unknown}},
        {"\r\n", {unknown}},
        {" NOOP\r\n", {unknown}},
        {std::string("NOOP\0junk\r\n", 11), {"+OK\r\n"}},  // a NUL ends the line
        {std::string("\0NOOP\r\n", 7), {unknown}},
        {"CAPA\r\n", {CAPABILITIES}},
        {"CAPA   \r\n", {CAPABILITIES}},
        {"CAPA x\r\n", {"-ERR unexpected argument\r\n"}},
        {"RETR 1\r\n", {gate}},
        {"retr\r\n", {gate}},
        {"LIST\r\n", {gate}},
        {"UIDL 1\r\n", {gate}},
        {"STAT\r\n", {gate}},
        {"TOP 1 2\r\n", {gate}},
        {"DELE 1\r\n", {gate}},
        {"RSET\r\n", {gate}},
        // 1021 characters and CR LF are one line; 1022 and CR LF are two: the first piece
        // ends with the CR, which goes, and the LF alone is an empty line.
        {"CAPA" + spaces.substr(1) + "\r\n", {CAPABILITIES}},
        {"CAPA" + spaces + "\r\n", {CAPABILITIES, unknown}},
        {"QUIT with an argument\r\n", {"+OK\r\n"}},
        {"NOOP\r\n", {}},  // after QUIT nothing is read
    };
    std::string sent;
    std::string expected = GREETING;
    std::vector<long> lengths{static_cast<long>(expected.size())};
    for (const Case& c : cases) {
        sent += c.line;
        for (const std::string& reply : c.replies) {
            expected += reply;
            lengths.push_back(static_cast<long>(reply.size()));
        }
    }
    Session session(plain());
    session.send(sent);
    EXPECT_EQ(session.read_all(), expected);
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(write_lengths(session), lengths);
    EXPECT_EQ(last_of(session.syslog_texts(LOG_INFO)), "[127.0.0.1] client quit");
}

// The fiftieth charged reply is followed by the give-up reply without another read. Free
// replies in between (USER, STAT) do not count, and the login does not reset the budget.
TEST(Spine, GivesUpAtTheFiftiethChargedCommand) {
    TempDir dir;
    make_maildir(dir.path());
    struct Case {
        const char* what;
        Options options;
        std::string free_line;  // sent first, then after every tenth charged line
        std::size_t free_replies;
        std::string user;
    };
    const Case cases[] = {
        // Only the first USER is free; the log shows (none) even though it named a user.
        {"authorization", plain(), "USER bob\r\n", 1, "(none)"},
        {"transaction", preauth_options(dir.path()), "STAT\r\n", 6, "alice"},
    };
    const char* charged[] = {"NOOP\r\n", "CAPA x\r\n", "bogus\r\n", "\r\n", "CAPA\r\n"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(c.options);
        session.read_line();
        std::string sent = c.free_line;
        for (int i = 0; i < 49; ++i) {
            sent += charged[i % 5];
            if (c.free_replies > 1 && i % 10 == 0)
                sent += c.free_line;
        }
        sent += "NOOP\r\nNOOP\r\nQUIT\r\n";
        session.send(sent);
        std::string all = session.read_all();
        EXPECT_EQ(session.wait_exit(), 0);
        const std::string end = "-ERR too many junk received\r\n";
        ASSERT_GT(all.size(), end.size());
        EXPECT_EQ(all.substr(all.size() - end.size()), end);
        std::string before = all.substr(0, all.size() - end.size());
        EXPECT_TRUE(before.ends_with("+OK\r\n") || before.ends_with(" octet(s)\r\n")) << before;
        // 50 charged replies and the free ones, one write each, then the give-up.
        EXPECT_EQ(write_lengths(session).size(), 1 + 50 + c.free_replies + 1);
        EXPECT_EQ(session.syslog_texts(LOG_NOTICE),
                  Texts{"[127.0.0.1][" + c.user + "] too many junk commands, giving up"});
        EXPECT_TRUE(session.syslog_texts(LOG_ERR).empty());
    }
}

TEST(Spine, TracesTheProtocolButNoPassword) {
    Session session(plain({"-d"}));
    session.send("PASS secret\r\npass  hunter2 \r\nPaSs x\r\nPASS\r\nPASSX y\r\n"
                 "\x1b[31mred\rmore\xff\r\nCAPA\r\nQUIT\r\n");
    session.read_all();
    EXPECT_EQ(session.wait_exit(), 0);
    const std::string ready = GREETING;
    EXPECT_EQ(session.syslog_texts(LOG_DEBUG),
              (Texts{"out: " + ready.substr(0, ready.size() - 2),
                     "in: PASS <hidden>", "out: -ERR user first",
                     "in: pass <hidden>", "out: -ERR user first",
                     "in: PaSs <hidden>", "out: -ERR user first",
                     "in: PASS", "out: -ERR user first",
                     "in: PASSX y", "out: -ERR command not recognized",
                     // A trace line is one line of plain text, whatever the client sent.
                     "in: \\x1b[31mred\\x0dmore\\xff", "out: -ERR command not recognized",
                     "in: CAPA", "out: +OK \r\nTOP\r\nUIDL\r\nUSER\r\n.",
                     "in: QUIT", "out: +OK"}));
    for (const std::string& text : session.syslog_texts()) {
        EXPECT_EQ(text.find("secret"), std::string::npos);
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
    }
}

// A PASS line longer than the buffer reaches the loop in pieces; none shows the password.
TEST(Spine, HidesEveryPieceOfAnOverlongPassword) {
    Session session(plain({"-d"}));
    const std::string password = "s3cret-" + std::string(1500, 'x') + "-tail";
    session.send("PASS " + password + "\r\nNOOP\r\nQUIT\r\n");
    session.read_all();
    EXPECT_EQ(session.wait_exit(), 0);
    Texts inputs;
    for (const std::string& text : session.syslog_texts(LOG_DEBUG)) {
        if (text.starts_with("in: "))
            inputs.push_back(text);
        EXPECT_EQ(text.find("xxxx"), std::string::npos) << text;
        EXPECT_EQ(text.find("tail"), std::string::npos) << text;
    }
    EXPECT_EQ(inputs, (Texts{"in: PASS <hidden>", "in: <hidden>", "in: NOOP", "in: QUIT"}));
}

// A balancer that sends the PROXY protocol to a server without the reader in front: the
// first line, or the first bytes, tell it. One LOG_ERR line, no reply, status 0. Anywhere
// else, and as long as the bytes are only an empty line, it is ordinary input.
TEST(Spine, TakesAProxyHeaderForAMisconfiguredBalancer) {
    using namespace std::string_literals;
    const std::string v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 4711 110\r\n";
    const std::string v2 = "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"s +
                           "\xc0\x00\x02\x07\xc6\x33\x64\x01\x12\x67\x00\x6e"s;
    const std::string refused = "[127.0.0.1] PROXY header received: the balancer sends PROXY, "
                                "so zoderaza-proxy must run in front of zoderaza";
    struct Case {
        const char* what;
        std::vector<std::string> parts;  // sent a moment apart
        const char* replies;             // to all of them, then QUIT
    };
    const Case cases[] = {
        {"version 1", {v1 + "QUIT\r\n"}, nullptr},
        {"version 2", {v2 + "QUIT\r\n"}, nullptr},
        {"version 2 in two segments", {v2.substr(0, 5), v2.substr(5) + "QUIT\r\n"}, nullptr},
        // Two empty lines are where the wait for the rest of the signature begins.
        {"version 2 split after two empty lines", {v2.substr(0, 4), v2.substr(4) + "QUIT\r\n"},
         nullptr},
        {"an empty line", {"\r\n"}, "-ERR command not recognized\r\n"},
        {"two empty lines, then a command", {"\r\n\r\nNOOP\r\n"},
         "-ERR command not recognized\r\n-ERR command not recognized\r\n+OK\r\n"},
        {"version 1 after a command", {"NOOP\r\n" + v1},
         "+OK\r\n-ERR command not recognized\r\n"},
        {"a command in lower case", {"proxy TCP4\r\n"}, "-ERR command not recognized\r\n"},
        {"the word without its space", {"PROXY\r\n"}, "-ERR command not recognized\r\n"},
        // All of the signature but its last byte: four lines, none a command.
        {"the signature but its last byte", {v2.substr(0, 11) + "S\r\n"},
         "-ERR command not recognized\r\n-ERR command not recognized\r\n"
         "-ERR command not recognized\r\n-ERR command not recognized\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(plain());
        EXPECT_EQ(session.read_line(), GREETING);
        for (const std::string& part : c.parts) {
            session.send(part);
            std::this_thread::sleep_for(50ms);
        }
        if (c.replies == nullptr) {
            EXPECT_EQ(session.read_all(2s), "");
            EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{refused});
        } else {
            std::string replies;
            while (replies.size() < std::strlen(c.replies))
                replies += session.read_line(2s);
            EXPECT_EQ(replies, c.replies);
            session.send("QUIT\r\n");
            EXPECT_EQ(session.read_line(), "+OK\r\n");
            EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{});
        }
        EXPECT_EQ(session.wait_exit(), 0);
    }
}

// The login as a whole gets one time-out from the greeting, so commands that log no one
// in do not hold the connection; a session in TRANSACTION state gets one for each read.
TEST(Spine, EndsALoginThatOutlastsTheTimeout) {
    Session waiting(plain({"-t", "2"}));
    TempDir dir;
    make_maildir(dir.path());
    Session logged_in(preauth_options(dir.path(), {"-t", "2"}));
    EXPECT_EQ(waiting.read_line(), GREETING);
    EXPECT_EQ(logged_in.read_line(), report(0, 0) + "\r\n");
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    bool ended = false;
    while (!ended && elapsed() < 6s) {
        std::this_thread::sleep_for(500ms);
        logged_in.send("NOOP\r\n");
        EXPECT_EQ(logged_in.read_line(), report(0, 0) + "\r\n");
        waiting.send("USER\r\n");
        ended = waiting.read_line(1s) != "-ERR argument expected\r\n";
    }
    // alarm(2) counts whole seconds: the end comes at most one second late.
    EXPECT_TRUE(ended);
    EXPECT_GE(elapsed(), 2s);
    EXPECT_LT(elapsed(), 3500ms);
    EXPECT_EQ(waiting.wait_exit(), 0);
    EXPECT_EQ(waiting.syslog_texts(LOG_ERR), Texts{"[127.0.0.1] timeout, exiting"});
    logged_in.send("QUIT\r\n");
    EXPECT_EQ(logged_in.read_line(), report(0, 0) + "\r\n");
    EXPECT_EQ(logged_in.wait_exit(), 0);
}

// Before the login nothing the client sends moves the end: however it splits its bytes,
// a byte every 0.9 s, well within the time-out, is ended once the time-out since the
// greeting has passed, with the second that alarm may add and slack for a loaded machine.
TEST(Spine, EndsALoginDrippedByteByByte) {
    struct Case {
        const char* what;
        std::string at_once;  // sent with the first byte
        std::string bytes;    // sent one at a time, from the start again at their end
    };
    const Case cases[] = {
        {"one line that never ends", "", "USER " + std::string(60, 'n')},
        {"whole short lines", "", "\n"},
        // Two empty lines wait for the rest of the signature, which comes a byte at a time.
        {"the opening of a PROXY v2 signature", "\r\n\r\n", std::string("\0\r\nQUIT", 7)},
    };
    using Clock = std::chrono::steady_clock;
    struct Drip {
        std::unique_ptr<Session> session;
        Clock::time_point start;  // before the server started, so before its greeting
        std::size_t sent = 0;
        std::optional<Clock::duration> ended;
    };
    std::vector<Drip> drips;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Drip drip;
        drip.start = Clock::now();
        drip.session = std::make_unique<Session>(plain({"-t", "2", "-r", "127.0.0.1"}));
        EXPECT_EQ(drip.session->read_line(), GREETING);
        drips.push_back(std::move(drip));
    }
    auto first = Clock::now();
    for (int tick = 0; Clock::now() - first < 8s; ++tick) {
        bool open = false;
        for (std::size_t i = 0; i < drips.size(); ++i) {
            Drip& drip = drips[i];
            if (drip.ended)
                continue;
            if (drip.session->closed_within(0ms)) {
                drip.ended = Clock::now() - drip.start;
                continue;
            }
            open = true;
            const std::string& bytes = cases[i].bytes;
            if (tick == 0)
                drip.session->send(cases[i].at_once);
            if (tick % 9 == 0)
                drip.session->send(bytes.substr(drip.sent++ % bytes.size(), 1));
        }
        if (!open)
            break;
        std::this_thread::sleep_for(100ms);
    }
    for (std::size_t i = 0; i < drips.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Drip& drip = drips[i];
        if (!drip.ended) {
            ADD_FAILURE() << "still connected after 8 s";
            continue;
        }
        EXPECT_GE(*drip.ended, 2s);
        EXPECT_LT(*drip.ended, 5s);
        EXPECT_EQ(drip.session->wait_exit(), 0);
        EXPECT_EQ(drip.session->syslog_texts(LOG_ERR), Texts{"[127.0.0.1] timeout, exiting"});
    }
}

// Input that ends or fails: no reply, one line at LOG_ERR, status 0. The last bytes of
// input are a line even without their line end; a read error loses the line begun.
TEST(Spine, EndsWhenInputEnds) {
    enum class End { CLOSE_INPUT, CLOSE_CONNECTION, RESET };
    struct Case { const char* what; std::string sent; End end; std::string error; };
    const std::string ended = "[127.0.0.1] end of line from client";
    const std::string reset = "[127.0.0.1] unable to read from client: Connection reset by peer";
    const Case cases[] = {
        // A CR with no LF behind it, at the end of input, is a line end too.
        {"end of input", "NOOP\r", End::CLOSE_INPUT, ended},
        {"closed", "", End::CLOSE_CONNECTION, ended},
        {"reset", "", End::RESET, reset},
        {"reset after a line begun", "NOOP", End::RESET, reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(plain());
        EXPECT_EQ(session.read_line(), GREETING);
        if (!c.sent.empty()) {
            session.send(c.sent);
            std::this_thread::sleep_for(50ms);  // read before the end comes
        }
        if (c.end == End::CLOSE_INPUT) {
            session.close_input();
            EXPECT_EQ(session.read_all(), "+OK\r\n");
        } else if (c.end == End::CLOSE_CONNECTION) {
            session.close_connection();
        } else {
            session.reset_connection();
        }
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{c.error});
        EXPECT_EQ(write_lengths(session).size(), c.end == End::CLOSE_INPUT ? 2u : 1u);
    }
}

// Both waits run at once, so the test takes one time-out, not two.
TEST(Spine, TimesOutWaitingForACommandOrForTheClientToRead) {
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "cur/1:2,", std::string(32 << 20, 'x'));
    auto start = std::chrono::steady_clock::now();
    Session idle(plain({"-t", "1"}));
    Session stuck(preauth_options(dir.path(), {"-t", "1"}));
    EXPECT_EQ(idle.read_line(), GREETING);
    EXPECT_EQ(stuck.read_line(), "+OK maildir: 1 message(s) 33554432 octet(s)\r\n");
    stuck.send("RETR 1\r\n");  // and never read: the write blocks
    EXPECT_EQ(idle.wait_exit(), 0);
    EXPECT_EQ(stuck.wait_exit(), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 5s);
    EXPECT_EQ(idle.read_all(1s), "");
    EXPECT_EQ(idle.syslog_texts(LOG_ERR), Texts{"[127.0.0.1] timeout, exiting"});
    EXPECT_EQ(stuck.syslog_texts(LOG_ERR), Texts{"[127.0.0.1] timeout, exiting"});
}

// A write that finds the peer gone is "pipe closed"; one that fails otherwise is not
// logged. Both end with status 0.
TEST(Spine, EndsWhenAWriteFails) {
    Options gone = plain();
    gone.pipes = true;
    Session closed(gone);
    EXPECT_EQ(closed.read_line(), GREETING);
    closed.stop_reading();
    closed.send("NOOP\r\n");
    EXPECT_EQ(closed.wait_exit(), 0);
    EXPECT_EQ(closed.syslog_texts(LOG_ERR), Texts{"[local] pipe closed, exiting"});

    Options full = plain();
    full.output_path = "/dev/full";
    Session refused(full);
    refused.send("NOOP\r\n");
    EXPECT_EQ(refused.wait_exit(), 0);
    EXPECT_EQ(refused.syslog_texts(LOG_ERR), Texts{});
    std::vector<LogRecord> log = refused.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().kind, "write");  // the greeting, refused; nothing after it
    EXPECT_EQ(log.back().result, -1);
}
