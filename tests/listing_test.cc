// STAT, LIST, UIDL, DELE and RSET seen from a client, and how listings are cut into writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

std::string wire(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts)
        all += text + "\r\n";
    return all;
}

class ListingSession : public ::testing::Test {
protected:
    TempDir temp;
    std::string maildir = temp / "Maildir";

    void SetUp() override { make_maildir(maildir); }
    // Message 1 in new/, 2 and 3 in cur/: 4, 7 and 14 bytes.
    void put_three() {
        write_file(maildir + "/new/1000.a.host", "one\n", 1000);
        write_file(maildir + "/cur/2000.b.host:2,S", "second\n", 2000);
        write_file(maildir + "/cur/:3000.c.host:2,", "third message\n", 3000);
    }
};

TEST_F(ListingSession, DeleteAndReset) {
    put_three();
    Session session(preauth_options(maildir));
    ASSERT_EQ(session.read_line(), "+OK maildir: 3 message(s) 25 octet(s)\r\n");
    converse(session, {
        {"LIST", "+OK\r\n1 4\r\n2 7\r\n3 14\r\n."},
        {"UIDL", "+OK\r\n1 1000.a.host\r\n2 2000.b.host\r\n3 :3000.c.host\r\n."},
        {"UIDL 3", "+OK 3 :3000.c.host"},
        {"DELE 2", "+OK"},
        {"LIST", "+OK\r\n1 4\r\n3 14\r\n."},
        {"UIDL", "+OK\r\n1 1000.a.host\r\n3 :3000.c.host\r\n."},
        {"STAT", "+OK 2 18"},
        {"LIST 3", "+OK 3 14"},
        {"LIST 03  ", "+OK 3 14"},
        {"LIST 2", "-ERR message deleted"},
        {"LIST 2 x", "-ERR message deleted"},
        {"UIDL 2", "-ERR message deleted"},
        {"UIDL 2 more text", "-ERR message deleted"},
        {"DELE 2", "-ERR message deleted"},
        {"DELE 2 again", "-ERR message deleted"},
        {"RETR 2", "-ERR message deleted"},
        {"TOP 2", "-ERR message deleted"},
        {"STAT", "+OK 2 18"},
        {"RSET", "+OK maildir: 3 message(s) 25 octet(s)"},
        {"STAT", "+OK 3 25"},
        {"LIST", "+OK\r\n1 4\r\n2 7\r\n3 14\r\n."},
        {"DELE 1", "+OK"},
        {"DELE 3", "+OK"},
        {"STAT x", "-ERR unexpected argument"},
        {"RSET x", "-ERR unexpected argument"},
        {"RSET  1", "-ERR unexpected argument"},
        {"STAT", "+OK 1 7"},
        {"LIST", "+OK\r\n2 7\r\n."},
        {"DELE 2", "+OK"},
        {"LIST", "+OK\r\n."},
        {"UIDL", "+OK\r\n."},
        {"STAT", "+OK 0 0"},
        {"RSET", "+OK maildir: 3 message(s) 25 octet(s)"},
        {"stat   ", "+OK 3 25"},
    });
    // Nothing reached the disk: the session ends without QUIT.
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(list_dir(maildir + "/new"), std::vector<std::string>{"1000.a.host"});
    EXPECT_EQ(list_dir(maildir + "/cur").size(), 2u);
}

// A file name is no text the listing may carry as it is: its bytes outside visible ASCII
// are written "\xHH", and one whose unique-id would not fit a line gets a cut form that
// ends in a hash. Either stays the same in the next session, after the move into cur/.
TEST_F(ListingSession, FileNamesCannotBreakTheListing) {
    write_file(maildir + "/new/1.evil\r\n.\r\n+OK injected", "evil\n", 1000);
    write_file(maildir + "/new/2 spaced\tname", "spaced\n", 2000);
    write_file(maildir + "/new/" + std::string(253, '\xff'), "long\n", 3000);
    write_file(maildir + "/cur/4.plain:2,S", "plain\n", 4000);
    std::string overlong;
    for (int i = 0; i < 247; ++i)
        overlong += "\\xff";
    overlong += "#3d5bc145e20c7ef2";
    const std::string listing = "+OK\r\n1 1.evil\\x0d\\x0a.\\x0d\\x0a+OK\\x20injected\r\n"
                                "2 2\\x20spaced\\x09name\r\n3 " + overlong + "\r\n4 4.plain\r\n.";
    for (const char* pass : {"first session", "after the move"}) {
        SCOPED_TRACE(pass);
        Session session(preauth_options(maildir));
        ASSERT_EQ(session.read_line(), "+OK maildir: 4 message(s) 23 octet(s)\r\n");
        converse(session, {
            {"UIDL", listing},
            {"UIDL 1", "+OK 1 1.evil\\x0d\\x0a.\\x0d\\x0a+OK\\x20injected"},
            {"UIDL 3", "+OK 3 " + overlong},
            {"RETR 1", "+OK\r\nevil\r\n."},
            {"TOP 3 0", "+OK\r\nlong\r\n."},
            {"QUIT", "+OK maildir: 4 message(s) 23 octet(s)"},
        });
        EXPECT_EQ(session.wait_exit(), 0);
    }
    EXPECT_EQ(list_dir(maildir + "/new"), std::vector<std::string>{});
    EXPECT_TRUE(exists(maildir + "/cur/1.evil\r\n.\r\n+OK injected:2"));
}

// A directory whose file system holds a sparse file of the largest size, 2^63 - 1 bytes
// (tmpfs, xfs and btrfs do, ext4 stops at 16 TiB): the test's own, else one in /dev/shm,
// which is tmpfs. Removed with its content when it goes.
class HugeFileDir {
public:
    HugeFileDir() {
        if (takes_largest_file(temp_.path())) {
            path_ = temp_.path();
            return;
        }
        char pattern[] = "/dev/shm/zoderaza-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            return;
        shm_ = pattern;
        chmod(shm_.c_str(), 0755);  // reachable by a server that runs as another user
        if (takes_largest_file(shm_))
            path_ = shm_;
    }
    ~HugeFileDir() {
        std::error_code ignored;
        if (!shm_.empty())
            std::filesystem::remove_all(shm_, ignored);
    }
    // Empty when neither directory takes such a file.
    const std::string& path() const { return path_; }

    // Makes path a file of size bytes holding no data, modified at mtime.
    static bool make_sparse(const std::string& path, off_t size, time_t mtime) {
        write_file(path, "");
        const timespec times[2] = {{mtime, 0}, {mtime, 0}};
        return truncate(path.c_str(), size) == 0 &&
               utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    }

private:
    static bool takes_largest_file(const std::string& dir) {
        std::string probe = dir + "/probe";
        bool taken = make_sparse(probe, std::numeric_limits<off_t>::max(), 0);
        unlink(probe.c_str());
        return taken;
    }

    TempDir temp_;
    std::string shm_;
    std::string path_;
};

// Sizes add up past what a reply can print: the totals stop at the largest, 2^63 - 1,
// and are exact again once DELE has taken enough away; RSET and the summary line agree.
TEST(HugeMailbox, TotalsStopAtTheLargestAndComeBackExact) {
    HugeFileDir dir;
    ASSERT_FALSE(dir.path().empty()) << "no file system here takes a file of 2^63 - 1 bytes";
    const std::string maildir = dir.path() + "/Maildir";
    make_maildir(maildir);
    constexpr off_t LARGEST = std::numeric_limits<off_t>::max();
    ASSERT_TRUE(HugeFileDir::make_sparse(maildir + "/new/1000.a", LARGEST, 1000));
    ASSERT_TRUE(HugeFileDir::make_sparse(maildir + "/new/1001.b", LARGEST, 1001));
    write_file(maildir + "/cur/1002.c:2,S", "fifteen bytes.\n", 1002);
    const std::string most = std::to_string(LARGEST);
    Session session(preauth_options(maildir));
    ASSERT_EQ(session.read_line(), report(3, LARGEST) + "\r\n");
    converse(session, {
        {"LIST", "+OK\r\n1 " + most + "\r\n2 " + most + "\r\n3 15\r\n."},
        {"STAT", "+OK 3 " + most},
        {"DELE 1", "+OK"},
        {"STAT", "+OK 2 " + most},
        {"DELE 2", "+OK"},
        {"STAT", "+OK 1 15"},
        {"RSET", report(3, LARGEST)},
        {"DELE 2", "+OK"},
        {"NOOP", report(2, LARGEST)},
        {"DELE 1", "+OK"},
        {"QUIT", report(1, 15)},
    });
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_INFO).back(),
              "[127.0.0.1][alice] client quit (1/15 msgs/bytes left, 2/" + most + " deleted)");
    EXPECT_EQ(list_dir(maildir + "/new"), std::vector<std::string>{});
}

TEST_F(ListingSession, EmptyMailbox) {
    Session session(preauth_options(maildir));
    ASSERT_EQ(session.read_line(), "+OK maildir: 0 message(s) 0 octet(s)\r\n");
    converse(session, {
        {"LIST", "+OK\r\n."},
        {"UIDL", "+OK\r\n."},
        {"STAT", "+OK 0 0"},
        {"LIST 1", "-ERR no such message"},
        {"DELE 1", "-ERR no such message"},
        {"RSET", "+OK maildir: 0 message(s) 0 octet(s)"},
    });
}

// Failing DELE commands never charge the junk budget; LIST, UIDL, STAT and RSET
// refusals do, and their accepted forms do not.
TEST_F(ListingSession, ChargesOfRefusalsAndListings) {
    put_three();
    struct Case {
        const char* line;
        const char* reply;
        int charged;
    };
    const Case cases[] = {
        {"DELE 9", "-ERR no such message", 0},
        {"DELE", "-ERR argument expected", 0},
        {"DELE 1x", "-ERR syntax error", 0},
        {"DELE 1 2", "-ERR unexpected argument", 0},
        {"DELE 2", "+OK", 0},
        {"LIST 9", "-ERR no such message", 1},
        {"UIDL 0", "-ERR no such message", 1},
        {"LIST x", "-ERR number expected", 1},
        {"UIDL 1 2", "-ERR unexpected argument", 1},
        {"STAT 1", "-ERR unexpected argument", 1},
        {"RSET 1", "-ERR unexpected argument", 1},
        {"LIST", "+OK\r\n1 4\r\n2 7\r\n3 14\r\n.", 0},
        {"UIDL 3", "+OK 3 :3000.c.host", 0},
        {"STAT", "+OK 3 25", 0},
        {"RSET", "+OK maildir: 3 message(s) 25 octet(s)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Session session(preauth_options(maildir));
        ASSERT_EQ(session.read_line(), "+OK maildir: 3 message(s) 25 octet(s)\r\n");
        std::string reply;
        EXPECT_EQ(charges(session, c.line, &reply), c.charged);
        EXPECT_EQ(reply, std::string(c.reply) + "\r\n");
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(LOG_NOTICE),
                  std::vector<std::string>{
                      "[127.0.0.1][alice] too many junk commands, giving up"});
    }
}

// Under -d every line of a listing is traced as it is gathered, the one-message forms too.
TEST_F(ListingSession, DebugTracesEveryListingLine) {
    put_three();
    Session session(preauth_options(maildir, {"-d"}));
    ASSERT_EQ(session.read_line(), "+OK maildir: 3 message(s) 25 octet(s)\r\n");
    session.send("LIST\r\nUIDL\r\nLIST 2\r\nUIDL 3\r\nQUIT\r\n");
    session.read_all();
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_DEBUG),
              (std::vector<std::string>{
                  "out: +OK maildir: 3 message(s) 25 octet(s)",
                  "in: LIST", "out: +OK", "out: 1 4", "out: 2 7", "out: 3 14", "out: .",
                  "in: UIDL", "out: +OK", "out: 1 1000.a.host", "out: 2 2000.b.host",
                  "out: 3 :3000.c.host", "out: .",
                  "in: LIST 2", "out: +OK 2 7",
                  "in: UIDL 3", "out: +OK 3 :3000.c.host",
                  "in: QUIT", "out: +OK maildir: 3 message(s) 25 octet(s)",
              }));
}

TEST_F(ListingSession, LongListingsLeaveInChunksOfWholeLines) {
    std::vector<std::string> list = {"+OK"};
    std::vector<std::string> uidl = {"+OK"};
    long total = 0;
    for (int i = 1; i <= 150; ++i) {
        std::string name = std::to_string(100000 + i) + ".M" + std::to_string(i * 7919) + ".host";
        std::string content((i * 37) % 3000, 'x');
        write_file(maildir + "/cur/" + name + ":2,S", content, 1000 + i);
        total += static_cast<long>(content.size());
        list.push_back(std::to_string(i) + " " + std::to_string(content.size()));
        uidl.push_back(std::to_string(i) + " " + name);
    }
    list.push_back(".");
    uidl.push_back(".");
    Session session(preauth_options(maildir));
    std::string greeting = "+OK maildir: 150 message(s) " + std::to_string(total) + " octet(s)\r\n";
    ASSERT_EQ(session.read_line(), greeting);
    session.send("LIST\r\n");
    EXPECT_EQ(session.read_multiline(), wire(list));
    session.send("UIDL\r\n");
    EXPECT_EQ(session.read_multiline(), wire(uidl));
    session.close_input();
    ASSERT_EQ(session.wait_exit(), 0);

    // A line joins the pending ones unless they exceed 1020 bytes or its text would end
    // at byte 1022 or later: LIST in two writes, UIDL in four, each of whole lines.
    std::vector<long> expected = {static_cast<long>(greeting.size()), 1019, 323,
                                  1015, 1008, 1011, 627};
    EXPECT_EQ(write_lengths(session), expected);
}

// Four UIDL lines after "+OK": 1020 pending bytes still take the final "." into the same
// write of 1023 bytes; 1021 pending bytes are written before it.
TEST_F(ListingSession, FinalDotAfter1020Or1021PendingBytes) {
    struct Case {
        int shorter_last_name;
        std::vector<long> writes;
    };
    const Case cases[] = {{1, {1023}}, {0, {1021, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pending " + std::to_string(1021 - c.shorter_last_name));
        TempDir dir;
        std::string box = dir / "Maildir";
        make_maildir(box);
        std::string expected = "+OK\r\n";
        for (int i = 0; i < 4; ++i) {
            std::size_t length = 250 - (i == 3 ? c.shorter_last_name : 0);
            std::string name(length, static_cast<char>('a' + i));
            write_file(box + "/cur/" + name, "x", 1000 + i);
            expected += std::to_string(i + 1) + " " + name + "\r\n";
        }
        Session session(preauth_options(box));
        ASSERT_EQ(session.read_line(), "+OK maildir: 4 message(s) 4 octet(s)\r\n");
        session.send("UIDL\r\n");
        EXPECT_EQ(session.read_multiline(), expected + ".\r\n");
        session.close_input();
        ASSERT_EQ(session.wait_exit(), 0);
        std::vector<long> sizes = write_lengths(session);
        ASSERT_FALSE(sizes.empty());
        sizes.erase(sizes.begin());  // the greeting
        EXPECT_EQ(sizes, c.writes);
    }
}

}  // namespace
