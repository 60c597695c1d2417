// The time-out: its length, and that it bounds each wait on the client, whole, and
// nothing the server does in between.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

using Texts = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// The seconds of every alarm the server armed (alarm(0) left out).
std::vector<long> armed_alarms(Session& session) {
    std::vector<long> seconds;
    for (const LogRecord& record : session.log()) {
        if (record.kind == "alarm" && record.priority != 0)
            seconds.push_back(record.priority);
    }
    return seconds;
}

// The send time-out of the server's descriptor 1 in milliseconds, read from a copy of it;
// -1 when none can be had.
long send_timeout_ms(const Session& session) {
    int fd = session.copy_of_descriptor(1);
    timeval limit{};
    socklen_t length = sizeof limit;
    bool known = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &length) == 0;
    if (fd >= 0)
        close(fd);
    return known ? limit.tv_sec * 1000 + limit.tv_usec / 1000 : -1;
}

// A socket bounds each write with its send time-out, set once; anything else gets an alarm
// around each write. Every read of a command gets an alarm.
TEST(TimeOut, SixtySecondsUnlessGiven) {
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "new/1000.a", "hello\n", 1000);
    Options plain;
    plain.args = {"-r", "127.0.0.1"};
    struct Case {
        const char* what;
        Options options;
        Exchange exchange;
        long seconds;
    };
    const Exchange mailbox = {
        {"LIST", "+OK\r\n1 6\r\n."},
        {"RETR 1", "+OK\r\nhello\r\n."},
        {"QUIT", report(1, 6)},
    };
    const Case cases[] = {
        {"greeting", plain, {{"NOOP", "+OK"}, {"QUIT", "+OK"}}, 60},
        {"pre-authenticated", preauth_options(dir.path()), mailbox, 60},
        {"-t 7", preauth_options(dir.path(), {"-t", "7"}), mailbox, 7},
    };
    for (Transport transport : {Transport::TCP, Transport::UNIX_SOCKET, Transport::PIPES})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " over " + name_of(transport));
        Options options = over(transport, c.options);
        options.env["ZODERAZA_RECORD_ALARMS"] = "1";
        Session session(options);
        EXPECT_EQ(session.read_line().substr(0, 4), "+OK ");
        bool socket = transport != Transport::PIPES;
        if (socket) {
            EXPECT_EQ(send_timeout_ms(session), c.seconds * 1000);
        }
        converse(session, c.exchange);
        EXPECT_EQ(session.wait_exit(), 0);
        std::vector<long> seconds = armed_alarms(session);
        EXPECT_GE(seconds.size(), c.exchange.size() * (socket ? 1 : 2));
        EXPECT_EQ(seconds, std::vector<long>(seconds.size(), c.seconds));
    }
}

// Reads from the client's end until the text read ends with end, a little at a time and
// with a pause after each read, as a client on a slow line does.
std::string read_slowly(Session& session, const std::string& end) {
    std::string received;
    auto deadline = Clock::now() + 30s;
    while (!received.ends_with(end) && Clock::now() < deadline) {
        pollfd ready{session.receiving_fd(), POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0)
            continue;
        char chunk[1024];
        ssize_t got = read(session.receiving_fd(), chunk, sizeof chunk);
        if (got <= 0)
            break;
        received.append(chunk, static_cast<std::size_t>(got));
        usleep(5000);
    }
    return received;
}

// A client that reads a long reply steadily, but takes several time-outs for all of it,
// is served to the end: every write that waits for it gets the whole time-out, whether the
// socket's send time-out or an alarm (over pipes) gives it. Each case is a test of its
// own, so that they run side by side.
class SlowReader : public ::testing::TestWithParam<std::tuple<const char*, Transport>> {};

TEST_P(SlowReader, IsServedALongReplyOverSeveralTimeOuts) {
    TempDir dir(TempDir::Storage::MEMORY);
    make_maildir(dir.path());
    const auto& [request_text, transport] = GetParam();
    const std::string request = request_text;
    std::string reply = "+OK\r\n";
    if (request == "UIDL") {
        for (int i = 1; i <= 2000; ++i) {
            std::string name = std::to_string(i) + "." + std::string(200, 'u');
            write_file(dir / ("cur/" + name + ":2,S"), "x\n", 1000 + i);
            reply += std::to_string(i) + " " + name + "\r\n";
        }
    } else {
        std::string message;
        for (int i = 0; message.size() < 400'000; ++i) {
            std::string line = "line " + std::to_string(i) + " of a message read slowly";
            message += line + "\n";
            reply += line + "\r\n";
        }
        write_file(dir / "cur/1.big:2,S", message, 1000);
    }
    reply += ".\r\n";
    Options options = over(transport, preauth_options(dir.path(), {"-t", "1"}));
    options.socket_buffer = 4096;  // the server's writes wait for the client's reads
    Session session(options);
    std::string greeting = session.read_line();
    ASSERT_EQ(greeting.substr(0, 4), "+OK ");
    session.send(request + "\r\n");
    auto start = Clock::now();
    std::string received = read_slowly(session, "\r\n.\r\n");
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_TRUE(received == reply);
    // Only a reply that outlasted two time-outs shows anything.
    EXPECT_GT(Clock::now() - start, 2s);
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line(), greeting);
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{});
}

INSTANTIATE_TEST_SUITE_P(
    TimeOut, SlowReader,
    ::testing::Combine(::testing::Values("UIDL", "RETR 1"),
                       ::testing::Values(Transport::TCP, Transport::PIPES)),
    [](const auto& info) {
        std::string name = std::get<0>(info.param)[0] == 'U' ? "Uidl" : "Retr";
        return name + (std::get<1>(info.param) == Transport::TCP ? "OverTcp" : "OverPipes");
    });

// Only waits on the client are timed: work of the server's own that takes longer than the
// time-out, once a command is read, is finished and answered.
struct SlowWork {
    const char* name;
    const char* slow_call;
    Exchange exchange;
};

void PrintTo(const SlowWork& work, std::ostream* out) {
    *out << work.name;
}

class ServerAtWork : public ::testing::TestWithParam<SlowWork> {};

// The second message is written in several writes, between two reads of its file.
const std::string LONG_LINE(3000, 'm');

TEST_P(ServerAtWork, IsNotTimedOut) {
    const SlowWork& c = GetParam();
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "new/1000.a", "hello\n", 1000);
    write_file(dir / "cur/1001.b:2,S", LONG_LINE + "\n", 1001);
    Options options = preauth_options(dir.path(), {"-t", "1"});
    options.preload = {fault_library()};
    options.env = {{"ZODERAZA_SLOW_CALLS", c.slow_call}, {"ZODERAZA_SLOW_MS", "1200"}};
    Session session(options);
    ASSERT_EQ(session.read_line(), report(2, 3007) + "\r\n");
    auto start = Clock::now();
    for (const auto& [line, reply] : c.exchange) {
        SCOPED_TRACE(line);
        session.send(line + "\r\n");
        bool multiline = reply.find("\r\n") != std::string::npos;
        EXPECT_EQ(multiline ? session.read_multiline(10s) : session.read_line(10s),
                  reply + "\r\n");
    }
    EXPECT_GT(Clock::now() - start, 1200ms);  // the slow call did hold the server up
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{});
}

INSTANTIATE_TEST_SUITE_P(
    TimeOut, ServerAtWork,
    ::testing::Values(
        SlowWork{"CommitWithSlowRemovals", "unlink",
                 {{"DELE 1", "+OK"}, {"QUIT", report(1, 3001)}}},
        SlowWork{"MessageFileSlowToRead", "read",
                 {{"RETR 2", "+OK\r\n" + LONG_LINE + "\r\n."}, {"QUIT", report(2, 3007)}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
