// zoderaza-proxy in front of the real server over a real loopback connection: which peers
// are believed, that the header's bytes and no others are taken, and how failures end.
#include <arpa/inet.h>
#include <chrono>
#include <string>
#include <syslog.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;
using namespace std::string_literals;

namespace {

const char* const CAPA_REPLY = "+OK \r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";

std::string be16(unsigned value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

std::string v2_tcp4(const char* source, unsigned source_port, const std::string& tlvs = "") {
    unsigned char address[4], local[4];
    inet_pton(AF_INET, source, address);
    inet_pton(AF_INET, "198.51.100.1", local);
    std::string block = std::string(reinterpret_cast<char*>(address), 4) +
                        std::string(reinterpret_cast<char*>(local), 4) + be16(source_port) +
                        be16(110) + tlvs;
    return "\r\n\r\n\0\r\nQUIT\n\x21\x11"s + be16(static_cast<unsigned>(block.size())) + block;
}

const std::string V2_LOCAL = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;

// The reader trusting sources, then the server with the recorder, greeting as usual.
Options behind_reader(std::vector<std::string> trusted, std::vector<std::string> reader = {}) {
    Options options;
    options.binary = proxy_binary();
    for (const std::string& source : trusted) {
        options.args.push_back("-s");
        options.args.push_back(source);
    }
    options.args.insert(options.args.end(), reader.begin(), reader.end());
    options.args.push_back(server_binary());
    return options;
}

bool logged(Session& session, const std::string& line) {
    for (const std::string& text : session.syslog_texts())
        if (text == line)
            return true;
    return false;
}

// A whole session: the header and the first commands in one write, as a balancer
// relays a client that talks at once.
void expect_session_from(Session& session, const std::string& first_bytes, const char* client) {
    session.send(first_bytes + "CAPA\r\nNOOP\r\n");
    EXPECT_EQ(session.read_line(), GREETING);
    EXPECT_EQ(session.read_multiline(), CAPA_REPLY);
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line().substr(0, 3), "+OK");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_TRUE(logged(session, "connection from "s + client)) << testing::PrintToString(
        session.syslog_texts());
}

TEST(Proxy, BelievesATrustedPeersHeaderAndPassesOnEveryByteAfterIt) {
    struct Case { const char* name; std::string header; const char* client; };
    const Case cases[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 4711 110\r\n", "192.0.2.7"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 4711 110\r\n", "2001:db8::7"},
        {"v2 TCP4", v2_tcp4("203.0.113.9", 50000), "203.0.113.9"},
        {"v2 TLVs", v2_tcp4("203.0.113.9", 50000, "\x04"s + be16(2) + "id" + "\x03"s + be16(0)),
         "203.0.113.9"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "127.0.0.1"},
        {"v2 LOCAL", V2_LOCAL, "127.0.0.1 (health check)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(behind_reader({"127.0.0.0/8"}));
        expect_session_from(session, c.header, c.client);
    }
}

// Without a socket on descriptor 0 nothing can be peeked at: the reader must still stop
// at the header's last byte, with the peer taken from TCPREMOTEIP.
TEST(Proxy, TakesOnlyTheHeaderFromAPipeToo) {
    struct Case { std::string header; const char* client; };
    const Case cases[] = {
        {"PROXY TCP4 192.0.2.7 198.51.100.1 4711 110\r\n", "192.0.2.7"},
        {v2_tcp4("192.0.2.7", 4711), "192.0.2.7"},
        {V2_LOCAL, "10.0.0.2 (health check)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        Options options = behind_reader({"10.0.0.2"});
        options.pipes = true;
        options.env["TCPREMOTEIP"] = "::ffff:10.0.0.2";
        Session session(options);
        expect_session_from(session, c.header, c.client);
    }
}

// A door of its own for a front end on this host: a Unix-domain socket, whose file's
// permissions decide who connects. Only -U trusts such a peer, which has no address to
// match -s against; it is named "local", as the server names it.
TEST(Proxy, TrustsAUnixSocketPeerOnlyWhenTold) {
    struct Case { const char* name; std::string header; const char* client; };
    const Case cases[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 4711 995\r\n", "192.0.2.7"},
        {"v2 TCP4", v2_tcp4("203.0.113.9", 50000), "203.0.113.9"},
        {"v2 LOCAL", V2_LOCAL, "local (health check)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = behind_reader({}, {"-U"});
        options.unix_socket = true;
        Session session(options);
        expect_session_from(session, c.header, c.client);
    }
    Options options = behind_reader({}, {"-U", "-t", "1"});
    options.unix_socket = true;
    Session silent(options);
    EXPECT_EQ(silent.read_all(), "");
    EXPECT_EQ(silent.wait_exit(), 0);
    EXPECT_TRUE(logged(silent, "bad PROXY header from local: timed out"));
    // Trusting addresses, even all of them, is not trusting a Unix-domain socket.
    options = behind_reader({"0.0.0.0/0", "::/0"});
    options.unix_socket = true;
    Session untrusted(options);
    untrusted.send("PROXY TCP4 192.0.2.7 198.51.100.1 4711 995\r\n");
    EXPECT_EQ(untrusted.read_line(), GREETING);
    EXPECT_EQ(untrusted.read_all(), "");
    EXPECT_EQ(untrusted.wait_exit(), 0);
    EXPECT_TRUE(logged(untrusted, "connection from local"));
    EXPECT_TRUE(logged(untrusted, "[local] PROXY header received: the balancer sends PROXY, "
                                  "so zoderaza-proxy must run in front of zoderaza"));
}

// -U trusts no TCP peer: without -s every address is served as it comes.
TEST(Proxy, NeverReadsFromAnUntrustedPeer) {
    for (const Options& options : {behind_reader({"10.0.0.0/8", "::1"}),
                                   behind_reader({}, {"-U"})}) {
        SCOPED_TRACE(testing::PrintToString(options.args));
        Session session(options);
        std::string line = "PROXY TCP4 192.0.2.7 198.51.100.1 4711 110\r\n";
        session.send(line);
        EXPECT_EQ(session.read_line(), GREETING);
        // The server, not the reader, sees the line, and takes it for a misconfiguration.
        EXPECT_EQ(session.read_all(), "");
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_TRUE(logged(session, "connection from 127.0.0.1"));
        EXPECT_TRUE(logged(session, "[127.0.0.1] PROXY header received: the balancer sends "
                                    "PROXY, so zoderaza-proxy must run in front of zoderaza"));
    }
}

// A relayed client's connection replaces the balancer's; a health check keeps the
// balancer's own addresses, its remote one marked. Either way the looked-up names go.
TEST(Proxy, DescribesTheConnectionInTheEnvironment) {
    struct Case { const char* name; std::string header; std::vector<const char*> lines; };
    const Case cases[] = {
        {"relayed", "PROXY TCP6 2001:db8::7 2001:db8::1 4711 995\r\n",
         {"TCPREMOTEIP=2001:db8::7", "TCPREMOTEPORT=4711", "TCPLOCALIP=2001:db8::1",
          "TCPLOCALPORT=995", "KEPT=yes"}},
        {"health check", V2_LOCAL,
         {"TCPREMOTEIP=127.0.0.1 (health check)", "TCPREMOTEPORT=40000",
          "TCPLOCALIP=127.0.0.1", "TCPLOCALPORT=110", "KEPT=yes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = behind_reader({"127.0.0.1"});
        options.args.back() = "/usr/bin/env";
        options.env = {{"REMOTE_HOST", "balancer"}, {"TCPREMOTEHOST", "balancer"},
                       {"TCPREMOTEINFO", "haproxy"}, {"TCPLOCALHOST", "backend"},
                       {"TCPREMOTEIP", "127.0.0.1"}, {"TCPREMOTEPORT", "40000"},
                       {"TCPLOCALIP", "127.0.0.1"}, {"TCPLOCALPORT", "110"}, {"KEPT", "yes"}};
        Session session(options);
        session.send(c.header);
        std::string env = "\n" + session.read_all();
        EXPECT_EQ(session.wait_exit(), 0);
        for (const char* line : c.lines)
            EXPECT_NE(env.find("\n"s + line + "\n"), std::string::npos) << line << env;
        for (const char* name :
             {"REMOTE_HOST=", "TCPREMOTEHOST=", "TCPREMOTEINFO=", "TCPLOCALHOST="})
            EXPECT_EQ(env.find("\n"s + name), std::string::npos) << name << env;
    }
}

// A trusted peer whose header is wrong: one LOG_ERR line under the reader's own ident,
// the connection closed without running the server, exit status 0.
TEST(Proxy, ClosesWithOneErrorLineOnABadHeader) {
    struct Case { const char* name; std::string sent; bool close_after; const char* problem; };
    const Case cases[] = {
        {"plain POP3", "USER alice\r\n", false, "no PROXY header"},
        {"bad address", "PROXY TCP4 192.0.2.07 198.51.100.1 4711 110\r\nCAPA\r\n", false,
         "bad version 1 address"},
        {"over-long", "PROXY UNKNOWN " + std::string(120, 'x'), false,
         "version 1 line longer than 107 bytes"},
        {"bad v2 family", "\r\n\r\n\0\r\nQUIT\n\x21\x51\x00\x00"s, false,
         "bad version 2 address family or protocol"},
        {"truncated", "PROXY TCP4 192.0.2.7 198.5", true, "connection closed within the header"},
        {"truncated v2", v2_tcp4("192.0.2.7", 1).substr(0, 20), true,
         "connection closed within the header"},
        {"late", "PROXY TCP4 192.0.2.7 198.5", false, "timed out"},
        {"silent", "", false, "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(behind_reader({"127.0.0.1"}, {"-t", "1"}));
        auto start = std::chrono::steady_clock::now();
        session.send(c.sent);
        if (c.close_after)
            session.close_input();
        EXPECT_EQ(session.read_all(), "");
        EXPECT_EQ(session.wait_exit(), 0);
        auto waited = std::chrono::steady_clock::now() - start;
        if (std::string(c.problem) == "timed out")
            EXPECT_GE(waited, 900ms);
        else
            EXPECT_LT(waited, 900ms);
        std::vector<LogRecord> records = session.log();
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].text, "zoderaza-proxy|" + std::to_string(LOG_PID) + "|" +
                                       std::to_string(LOG_MAIL));
        EXPECT_EQ(records[1].priority, LOG_ERR);
        EXPECT_EQ(records[1].text, "bad PROXY header from 127.0.0.1: "s + c.problem);
    }
}

TEST(Proxy, RefusesABadCommandLine) {
    struct Case { std::vector<std::string> args; const char* error; };
    const std::string usage = "usage: zoderaza-proxy [-t seconds] [-U] [-s address[/prefix] "
                              "...] program [argument ...]\n";
    const Case cases[] = {
        {{"/bin/true"}, ""},
        {{"-s", "10.0.0.2"}, ""},
        {{"-U"}, ""},
        {{"-s", "10.0.0.256", "/bin/true"}, "zoderaza-proxy: bad trusted source: 10.0.0.256\n"},
        {{"-s", "10.0.0.0/40", "/bin/true"}, "zoderaza-proxy: bad trusted source: 10.0.0.0/40\n"},
        {{"-s", "10.0.0.2/-0", "/bin/true"}, "zoderaza-proxy: bad trusted source: 10.0.0.2/-0\n"},
        {{"-t", "0", "-s", "10.0.0.2", "/bin/true"}, "zoderaza-proxy: bad time-out: 0\n"},
        {{"-t", "5s", "-s", "10.0.0.2", "/bin/true"}, "zoderaza-proxy: bad time-out: 5s\n"},
        {{"-s", "10.0.0.2", "/nonexistent/program"},
         "zoderaza-proxy: unable to run /nonexistent/program: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Options options;
        options.binary = proxy_binary();
        options.argv0 = "zoderaza-proxy";
        options.args = c.args;
        Session session(options);
        EXPECT_EQ(session.wait_exit(), 1);
        EXPECT_EQ(session.error_output(), *c.error ? c.error : usage);
    }
}

}  // namespace
