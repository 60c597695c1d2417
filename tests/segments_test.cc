// Over TCP a reply of many writes leaves in full segments, released as soon as it ends.
// The bytes and the writes themselves are checked by the listing and retrieval tests.
#include <linux/tcp.h>  // the kernel's tcp_info, which counts the data segments received
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

unsigned data_segments_in(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    return info.tcpi_data_segs_in;
}

// Whether the server's end of the connection holds back partial segments (TCP_CORK), as
// the kernel keeps it, read through a copy of the server's descriptor 1; nullopt when no
// copy can be had.
std::optional<bool> server_holds_segments(const Session& server) {
    int fd = server.copy_of_descriptor(1);
    int corked = 0;
    socklen_t length = sizeof corked;
    bool known = fd >= 0 && getsockopt(fd, IPPROTO_TCP, TCP_CORK, &corked, &length) == 0;
    if (fd >= 0)
        close(fd);
    return known ? std::optional<bool>(corked != 0) : std::nullopt;
}

long writes_so_far(Session& session) {
    long writes = 0;
    for (const LogRecord& record : session.log())
        writes += record.kind == "write";
    return writes;
}

TEST(Segments, RepliesOfManyWritesLeaveInFullSegmentsAtOnce) {
    TempDir temp;
    std::string maildir = temp / "Maildir";
    make_maildir(maildir);
    std::string big;
    for (int i = 0; big.size() < 150'000; ++i)
        big += "line " + std::to_string(i) + " of a long message\n";
    write_file(maildir + "/cur/1.big:2,S", big, 1000);
    for (int i = 2; i <= 400; ++i)
        write_file(maildir + "/cur/" + std::to_string(i) + ".small:2,S", "x\n", 1000 + i);
    Session session(preauth_options(maildir));
    ASSERT_EQ(session.read_line().rfind("+OK maildir: 400 message(s)", 0), 0u);
    for (const char* request : {"LIST", "UIDL", "RETR 1", "TOP 1 4000"}) {
        SCOPED_TRACE(request);
        unsigned segments_before = data_segments_in(session.receiving_fd());
        long writes_before = writes_so_far(session);
        session.send(std::string(request) + "\r\n");
        std::string reply = session.read_multiline();
        ASSERT_EQ(reply.substr(reply.size() - 5), "\r\n.\r\n");
        // Once the reply has ended the server holds nothing back: a held end would wait
        // for the kernel's ceiling of 200 ms, and the next reply with it. It lets go right
        // after its last write, which the client may see first.
        std::optional<bool> holding = server_holds_segments(session);
        for (int wait = 0; wait < 200 && holding.value_or(false); ++wait) {
            std::this_thread::sleep_for(5ms);
            holding = server_holds_segments(session);
        }
        ASSERT_TRUE(holding.has_value()) << "no copy of the server's socket";
        EXPECT_FALSE(*holding);
        unsigned segments = data_segments_in(session.receiving_fd()) - segments_before;
        long writes = writes_so_far(session) - writes_before;
        ASSERT_GE(writes, 3);
        // One segment a write without the holding; RETR and TOP also send "+OK" alone.
        EXPECT_LE(static_cast<long>(segments) * 3, writes + 3) << segments << " segments";
    }
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line().rfind("+OK", 0), 0u);
    EXPECT_EQ(session.wait_exit(), 0);
}

}  // namespace
