// How replies and multi-line output are cut into writes on descriptor 1.
#include "channel/reply.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel/line_buffer.h"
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

// Chunking of buffer_line: lines given by length, the writes expected by length.
TEST_F(Reply, GathersWholeLinesIntoChunksBelowTheBufferSize) {
    struct Case {
        const char* what;
        std::vector<std::size_t> lines;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {"nothing pending: no write", {}, {}},
        {"small lines share one write", {5, 7, 1}, {7 + 9 + 3}},
        {"1020 pending take one more character", {1018, 1}, {1023}},
        {"1021 pending are written first", {1019, 1}, {1021, 3}},
        {"a line ending at 1021 still fits", {998, 21}, {1023}},
        {"a line reaching 1022 goes to the next chunk", {998, 22}, {1000, 24}},
        {"the longest line fills an empty buffer", {1021, 1}, {1023, 3}},
        {"chunks carry whole lines", {400, 400, 400, 400, 1}, {804, 807}},
    };
    // buffer_text, which listings use, gathers by the same rule without formatting.
    for (bool composed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (composed ? " (buffer_text)" : " (buffer_line)"));
        line_buffer.out_fill = 0;
        std::string expected;
        auto writes = unit::capture_writes([&] {
            char mark = 'a';
            for (std::size_t length : c.lines) {
                std::string text = line(length, mark++);
                expected += text + "\r\n";
                if (composed)
                    buffer_text(text);
                else
                    buffer_line("%s", text.c_str());
            }
            flush_output();
        });
        // Writes inside the reply leave the time-out armed; its end must disarm it.
        EXPECT_EQ(alarm(0), 0u);
        std::vector<std::size_t> lengths;
        std::string joined;
        for (const std::string& w : writes) {
            lengths.push_back(w.size());
            joined += w;
            EXPECT_EQ(w.substr(w.size() - 2), "\r\n");
        }
        EXPECT_EQ(lengths, c.writes);
        EXPECT_EQ(joined, expected);  // nothing of a cut-off attempt reaches the client
        EXPECT_EQ(line_buffer.out_fill, 0);
    }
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
