// Start-up, the command loop and the reply channel, seen from a client.
#include <gtest/gtest.h>
#include <syslog.h>

#include "harness.h"

using namespace harness;

namespace {

Options plain(std::vector<std::string> args = {}) {
    Options options;
    options.args = std::move(args);
    return options;
}

}  // namespace

TEST(Spine, GreetsAndQuits) {
    Session session(plain());
    EXPECT_EQ(session.read_line(), "+OK quarvel 0.97 (26 Feb 2001) ready\r\n");
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    std::vector<LogRecord> log = session.log();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].kind, "openlog");
    EXPECT_EQ(log[0].text, "zoderaza|" + std::to_string(LOG_PID) + "|" + std::to_string(LOG_MAIL));
    EXPECT_EQ(session.syslog_texts(LOG_INFO),
              (std::vector<std::string>{"connection from 127.0.0.1", "[127.0.0.1] client quit"}));
}
