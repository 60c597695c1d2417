// One-line replies: each in one write on descriptor 1, and the end of a failed one.
#include "channel/reply.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "unit_support.h"

namespace channel {
namespace {

std::string line(std::size_t length, char c = 'x') {
    return std::string(length, c);
}

using Reply = unit::StateTest;

TEST_F(Reply, SendsEachReplyInOneWriteWithCrLf) {
    auto writes = unit::capture_writes([] {
        send_reply("+OK");
        send_reply("+OK %s ready", "quarvel");
        send_reply("+OK \r\nTOP\r\n.");
    });
    EXPECT_EQ(writes, (std::vector<std::string>{"+OK\r\n", "+OK quarvel ready\r\n",
                                                 "+OK \r\nTOP\r\n.\r\n"}));
}

TEST_F(Reply, CutsAnOverlongReplyToTheBuffer) {
    std::string text = line(1500);
    auto writes = unit::capture_writes([&] { send_reply("%s", text.c_str()); });
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], line(1021) + "\r\n");
}

TEST_F(Reply, FailedWriteEndsTheSessionWithStatusZero) {
    EXPECT_EXIT(
        {
            int full = open("/dev/full", O_WRONLY);
            dup2(full, 1);
            send_reply("+OK");
            std::_Exit(3);  // not reached: the failed write ends the session
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace channel
