// Over TCP a reply of many writes leaves in full segments, released as soon as it ends.
// The bytes and the writes themselves are checked by the listing and retrieval tests.
#include <linux/tcp.h>  // the kernel's tcp_info, which counts the data segments received
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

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
        auto sent = std::chrono::steady_clock::now();
        session.send(std::string(request) + "\r\n");
        std::string reply = session.read_multiline();
        // A reply whose end stayed held would wait for the kernel's 200 ms ceiling.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(150));
        ASSERT_EQ(reply.substr(reply.size() - 5), "\r\n.\r\n");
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
