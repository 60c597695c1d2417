// Faults around a session: clients that vanish or stall in the middle of a message, files
// that change under an open session, and two sessions on one Maildir at the same time.
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

using Texts = std::vector<std::string>;

// A message of about size bytes: a header, an empty line and numbered body lines.
std::string big_message(std::size_t size) {
    std::string message = "Subject: big\n\n";
    for (int i = 0; message.size() < size; ++i)
        message += "line " + std::to_string(i) + " of a message too large for any buffer\n";
    return message;
}

// A Maildir holding new/1000.a (6 bytes) and new/1001.big, which no socket buffers hold.
std::string large_mailbox(const TempDir& dir) {
    static const std::string big = big_message(12 << 20);
    make_maildir(dir.path());
    write_file(dir / "new/1000.a", "hello\n", 1000);
    write_file(dir / "new/1001.big", big, 1001);
    return std::to_string(big.size());
}

TEST(Fault, ClientVanishesDuringALargeRetr) {
    struct Case {
        const char* what;
        bool pipes;
        bool commit_on_error;
        bool write_waits = false;  // the server's write waits for room when the client goes
    };
    const Case cases[] = {
        {"pipe", true, false},
        {"socket", false, false},
        // The waiting write has taken part of its bytes and comes back short: a broken
        // connection, not the time-out.
        {"socket, a write waiting", false, false, true},
        {"pipe, commit on error", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string big_size = large_mailbox(dir);
        Options options = preauth_options(dir.path(), c.commit_on_error ? Texts{"-c"} : Texts{});
        options.pipes = c.pipes;
        Session session(options);
        session.read_line();
        session.send("DELE 1\r\nRETR 2\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        EXPECT_EQ(session.read_line(), "Subject: big\r\n");
        if (c.write_waits)
            std::this_thread::sleep_for(500ms);  // for the socket buffers to fill
        // A pipe without its reader raises SIGPIPE at the next write, which is logged; a
        // reset connection fails the write with ECONNRESET and no signal, which is not.
        if (c.pipes)
            session.close_connection();
        else
            session.reset_connection();
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(LOG_ERR),
                  c.pipes ? Texts{"[127.0.0.1] pipe closed, exiting"} : Texts{});
        if (c.commit_on_error) {
            EXPECT_EQ(last_of(session.syslog_texts(LOG_INFO)),
                      "[127.0.0.1][alice] pipe closed (1/" + big_size +
                          " msgs/bytes left, 1/6 deleted)");
            EXPECT_EQ(list_dir(dir / "new"), Texts{});
            EXPECT_EQ(list_dir(dir / "cur"), Texts{"1001.big:2"});
        } else {
            EXPECT_EQ(list_dir(dir / "new"), (Texts{"1000.a", "1001.big"}));
            EXPECT_EQ(list_dir(dir / "cur"), Texts{});
        }
    }
}

// A socket's send time-out and an alarm (over pipes) end the write alike.
TEST(Fault, ClientThatStopsReadingIsTimedOut) {
    for (Transport transport : {Transport::TCP, Transport::UNIX_SOCKET, Transport::PIPES}) {
        SCOPED_TRACE(name_of(transport));
        TempDir dir;
        large_mailbox(dir);
        Session session(over(transport, preauth_options(dir.path(), {"-t", "1"})));
        session.read_line();
        session.send("DELE 1\r\nRETR 2\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        auto stopped = std::chrono::steady_clock::now();
        // From here on nothing is read: the server's writes block once the buffers are full.
        EXPECT_EQ(session.wait_exit(10s), 0);
        auto waited = std::chrono::steady_clock::now() - stopped;
        EXPECT_LT(waited, 4s);
        EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{"[127.0.0.1] timeout, exiting"});
        EXPECT_EQ(list_dir(dir / "new"), (Texts{"1000.a", "1001.big"}));
    }
}

// A USER whose name cannot be copied for want of memory is refused without a charge and
// leaves no name behind, so that a later USER may try again.
TEST(Fault, UserWithoutMemoryIsFreeAndNamesNoOne) {
    if (!HEAP_INTERPOSABLE)
        GTEST_SKIP() << "the heap belongs to a sanitizer runtime";
    const std::string name(777, 'n');  // its copy takes 778 bytes, a size nothing else asks
    Options options;
    options.args = {"-r", "127.0.0.1"};
    options.preload = {failing_malloc_library()};
    options.env = {{"ZODERAZA_FAILING_MALLOC", "778"}};
    {
        Session session(options);
        ASSERT_EQ(session.read_line(), GREETING);
        std::string reply;
        EXPECT_EQ(charges(session, "USER " + name, &reply), 0);
        EXPECT_EQ(reply, "-ERR unable to allocate memory\r\n");
    }
    Session session(options);
    ASSERT_EQ(session.read_line(), GREETING);
    converse(session, {
        {"USER " + name, "-ERR unable to allocate memory"},
        {"PASS secret", "-ERR user first"},
        {"USER bob", "+OK"},
        {"USER carol", "-ERR user already specified"},
        {"QUIT", "+OK"},
    });
    EXPECT_EQ(session.wait_exit(), 0);
}

// Another program removes, renames or replaces message files after the scan.
TEST(Fault, MessageFilesChangedAfterTheScan) {
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "cur/1000.gone:2,S", "removed\n", 1000);
    write_file(dir / "new/1001.moved", "renamed\n", 1001);
    write_file(dir / "cur/1002.dir:2,", "replaced\n", 1002);
    write_file(dir / "cur/1003.kept:2,", "kept\n", 1003);
    Session session(preauth_options(dir.path()));
    EXPECT_EQ(session.read_line(), "+OK maildir: 4 message(s) 30 octet(s)\r\n");

    ASSERT_EQ(unlink((dir / "cur/1000.gone:2,S").c_str()), 0);
    ASSERT_EQ(rename((dir / "new/1001.moved").c_str(), (dir / "cur/1001.moved:2,S").c_str()), 0);
    ASSERT_EQ(unlink((dir / "cur/1002.dir:2,").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "cur/1002.dir:2,").c_str(), 0755), 0);

    // The renamed message is found in cur/ by its unique name.
    converse(session, {
        {"RETR 1", "-ERR no such message"},
        {"RETR 2", "+OK\r\nrenamed\r\n."},
        {"TOP 2 0", "+OK\r\nrenamed\r\n."},
        {"RETR 3", "-ERR no such message"},
        {"TOP 3 1", "-ERR no such message"},
        {"RETR 4", "+OK\r\nkept\r\n."},
        {"LIST", "+OK\r\n1 8\r\n2 8\r\n3 9\r\n4 5\r\n."},
        {"DELE 1", "+OK"},
        {"DELE 3", "+OK"},
        {"QUIT", "-ERR some deleted messages not removed"},
    });
    EXPECT_EQ(session.wait_exit(), 0);
    // A file gone counts as removed; a directory in a message's place cannot be.
    EXPECT_EQ(session.syslog_texts(LOG_ERR),
              (Texts{"[127.0.0.1][alice] unable to remove " + dir.path() +
                         "/cur/1002.dir:2,: Is a directory",
                     "[127.0.0.1][alice] commit incomplete: 1 deletion(s) and 0 move(s) not "
                     "carried out: Is a directory"}));
    // Each file stays as the other program left it.
    EXPECT_EQ(list_dir(dir / "new"), Texts{});
    EXPECT_EQ(list_dir(dir / "cur"), (Texts{"1001.moved:2,S", "1002.dir:2,", "1003.kept:2,"}));
    EXPECT_EQ(read_file(dir / "cur/1001.moved:2,S"), "renamed\n");
}

TEST(Fault, MessageDeliveredDuringASessionIsLeftAlone) {
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "new/1000.a", "first\n", 1000);
    write_file(dir / "cur/1001.b:2,S", "second\n", 1001);
    Session session(preauth_options(dir.path()));
    EXPECT_EQ(session.read_line(), "+OK maildir: 2 message(s) 13 octet(s)\r\n");
    // Delivered the Maildir way: written into tmp/, then renamed into new/.
    write_file(dir / "tmp/1500.c", "arrived meanwhile\n", 1500);
    ASSERT_EQ(rename((dir / "tmp/1500.c").c_str(), (dir / "new/1500.c").c_str()), 0);
    session.send("LIST\r\nDELE 2\r\nQUIT\r\n");
    EXPECT_EQ(session.read_multiline(), "+OK\r\n1 6\r\n2 7\r\n.\r\n");
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    EXPECT_EQ(session.read_line(), "+OK maildir: 1 message(s) 6 octet(s)\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(list_dir(dir / "new"), Texts{"1500.c"});
    EXPECT_EQ(list_dir(dir / "cur"), Texts{"1000.a:2"});

    Session next(preauth_options(dir.path()));
    EXPECT_EQ(next.read_line(), "+OK maildir: 2 message(s) 24 octet(s)\r\n");
}

// A message that another session moved from new/ into cur/ since the scan is found there
// by its unique name, for RETR and TOP and for the deletion at QUIT; one that another
// session removed counts as deleted.
TEST(Fault, MessageMovedByAnotherSessionIsFoundInCur) {
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "new/1000.a", "first\n", 1000);
    write_file(dir / "new/1001.b", "second\n", 1001);
    write_file(dir / "new/1002.c", "third\n", 1002);
    write_file(dir / "cur/1003.d:2,S", "fourth\n", 1003);
    Session mover(preauth_options(dir.path()));
    Session late(preauth_options(dir.path()));
    ASSERT_EQ(mover.read_line(), "+OK maildir: 4 message(s) 26 octet(s)\r\n");
    ASSERT_EQ(late.read_line(), "+OK maildir: 4 message(s) 26 octet(s)\r\n");
    // The first session removes message 3 and moves the rest of new/ into cur/.
    mover.send("DELE 3\r\nQUIT\r\n");
    EXPECT_EQ(mover.read_line(), "+OK\r\n");
    EXPECT_EQ(mover.read_line(), "+OK maildir: 3 message(s) 20 octet(s)\r\n");
    EXPECT_EQ(mover.wait_exit(), 0);
    ASSERT_EQ(list_dir(dir / "cur"), (Texts{"1000.a:2", "1001.b:2", "1003.d:2,S"}));

    converse(late, {
        {"RETR 2", "+OK\r\nsecond\r\n."},
        {"TOP 1 0", "+OK\r\nfirst\r\n."},
        {"RETR 3", "-ERR no such message"},  // gone from both places
        {"DELE 1", "+OK"},
        {"DELE 3", "+OK"},
        {"QUIT", "+OK maildir: 2 message(s) 14 octet(s)"},
    });
    EXPECT_EQ(late.wait_exit(), 0);
    EXPECT_EQ(late.syslog_texts(LOG_ERR), Texts{});
    EXPECT_EQ(last_of(late.syslog_texts(LOG_INFO)),
              "[127.0.0.1][alice] client quit (2/14 msgs/bytes left, 2/12 deleted)");
    EXPECT_EQ(list_dir(dir / "new"), Texts{});
    EXPECT_EQ(list_dir(dir / "cur"), (Texts{"1001.b:2", "1003.d:2,S"}));
}

// Two files can share a unique name, when a move found its target taken. A file that is
// one of the session's own entries is never taken for another message that left new/.
TEST(Fault, OwnEntryIsNeverTakenForAMovedMessage) {
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "new/1000.x", "in new\n", 1000);
    write_file(dir / "cur/1000.x:2,S", "in cur\n", 1001);
    Session session(preauth_options(dir.path()));
    ASSERT_EQ(session.read_line(), "+OK maildir: 2 message(s) 14 octet(s)\r\n");
    // Another program removes the file in new/; the one in cur/ shares its unique name.
    ASSERT_EQ(unlink((dir / "new/1000.x").c_str()), 0);
    session.send("RETR 1\r\nTOP 1 0\r\nRETR 2\r\nDELE 1\r\nQUIT\r\n");
    EXPECT_EQ(session.read_line(), "-ERR no such message\r\n");
    EXPECT_EQ(session.read_line(), "-ERR no such message\r\n");
    EXPECT_EQ(session.read_multiline(), "+OK\r\nin cur\r\n.\r\n");
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    EXPECT_EQ(session.read_line(), "+OK maildir: 1 message(s) 7 octet(s)\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(list_dir(dir / "cur"), Texts{"1000.x:2,S"});
}

// A FIFO, a device or a directory put in place of a message file after the scan is no
// message: it is answered at once, and the session goes on.
TEST(Fault, SpecialFileInPlaceOfAMessageDoesNotHang) {
    TempDir dir;
    make_maildir(dir.path());
    write_file(dir / "new/1000.fifo", "a\n", 1000);
    write_file(dir / "cur/1001.fifo:2,S", "b\n", 1001);
    write_file(dir / "cur/1002.device:2,S", "c\n", 1002);
    write_file(dir / "cur/1003.kept:2,S", "kept\n", 1003);
    Session session(preauth_options(dir.path(), {"-t", "3"}));
    ASSERT_EQ(session.read_line(), "+OK maildir: 4 message(s) 11 octet(s)\r\n");
    for (const char* name : {"new/1000.fifo", "cur/1001.fifo:2,S"}) {
        ASSERT_EQ(unlink((dir / name).c_str()), 0);
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0);
    }
    ASSERT_EQ(unlink((dir / "cur/1002.device:2,S").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "cur/1002.device:2,S").c_str()), 0);
    session.send("RETR 1\r\nTOP 2 0\r\nRETR 3\r\nRETR 4\r\n");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(session.read_line(1s), "-ERR no such message\r\n") << i;
    EXPECT_EQ(session.read_multiline(1s), "+OK\r\nkept\r\n.\r\n");
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{"[127.0.0.1] end of line from client"});
}

// Two sessions scan the same Maildir, each deletes some messages, both quit. A message
// that neither deleted is neither lost nor duplicated; one that either deleted is gone,
// also when the other moved it from new/ to cur/ first.
TEST(Fault, TwoSessionsOnOneMaildir) {
    constexpr int MESSAGES = 12;
    std::mt19937 random(20240229);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        make_maildir(dir.path());
        std::map<std::string, int> message_of;  // content -> message number
        for (int n = 1; n <= MESSAGES; ++n) {
            std::string content = "message " + std::to_string(n) + "\n";
            std::string name = std::to_string(1000 + n) + ".m" + std::to_string(n);
            write_file(n % 2 ? dir / ("new/" + name) : dir / ("cur/" + name + ":2,S"), content,
                       1000 + n);
            message_of[content] = n;
        }
        Session first(preauth_options(dir.path()));
        Session second(preauth_options(dir.path()));
        ASSERT_EQ(first.read_line(), "+OK maildir: 12 message(s) 123 octet(s)\r\n");
        ASSERT_EQ(second.read_line(), "+OK maildir: 12 message(s) 123 octet(s)\r\n");

        std::set<int> deleted[2];
        std::string commands[2];
        for (int n = 1; n <= MESSAGES; ++n) {
            for (int s = 0; s < 2; ++s) {
                if (random() % 3 == 0) {
                    deleted[s].insert(n);
                    commands[s] += "DELE " + std::to_string(n) + "\r\n";
                }
            }
        }
        Session* sessions[2] = {&first, &second};
        if (round % 2)
            std::swap(sessions[0], sessions[1]);
        for (int s = 0; s < 2; ++s)
            sessions[s]->send(commands[s]);
        for (int s = 0; s < 2; ++s) {
            for (std::size_t i = 0; i < deleted[s].size(); ++i)
                ASSERT_EQ(sessions[s]->read_line(), "+OK\r\n");
        }
        // Both QUITs at once: the two commits run side by side.
        for (Session* session : sessions)
            session->send("QUIT\r\n");
        for (Session* session : sessions) {
            EXPECT_TRUE(session->read_line().starts_with("+OK maildir: "));
            EXPECT_EQ(session->wait_exit(), 0);
        }

        std::map<int, int> copies;
        for (const char* sub : {"new", "cur"}) {
            for (const std::string& name : list_dir(dir / sub)) {
                auto found = message_of.find(read_file(dir / (std::string(sub) + "/" + name)));
                ASSERT_NE(found, message_of.end()) << name;
                ++copies[found->second];
            }
        }
        for (int n = 1; n <= MESSAGES; ++n) {
            SCOPED_TRACE("message " + std::to_string(n));
            bool by_either = deleted[0].contains(n) || deleted[1].contains(n);
            EXPECT_EQ(copies[n], by_either ? 0 : 1);
        }
    }
}

}  // namespace
