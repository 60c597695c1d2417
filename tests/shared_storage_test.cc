// A Maildir on shared or network storage: a file found under two names is one message,
// and storage that fails while the mailbox is read refuses the session instead of
// serving part of the mailbox. Failures are injected into the real binary with strace.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

using Texts = std::vector<std::string>;

const char* const STORAGE_FAILURE = "-ERR unable to read maildir, try again later\r\n";

class SharedStorage : public ::testing::Test {
protected:
    TempDir temp;
    std::string maildir = temp / "Maildir";

    void SetUp() override { make_maildir(maildir); }
    std::string at(const std::string& path) const { return maildir + "/" + path; }
    void put(const std::string& path, const std::string& content, time_t mtime) {
        write_file(at(path), content, mtime);
    }
    void link_as(const std::string& existing, const std::string& name) {
        ASSERT_EQ(link(at(existing).c_str(), at(name).c_str()), 0) << name;
    }
    Texts in(const char* dir) const { return list_dir(maildir + "/" + dir); }
};

// new/ and cur/ names of one file, as a move made of link and unlink leaves them when it
// is cut off between the two, are one message: listed once, and the commit removes the
// name in new/, whether the message stays, is deleted, or may not be moved (-n).
TEST_F(SharedStorage, FileUnderTwoNamesIsOneMessage) {
    struct Case {
        const char* what;
        Texts args;
        Exchange exchange;
        Texts new_after;
        Texts cur_after;
    };
    const Case cases[] = {
        {"kept", {},
         {{"STAT", "+OK 2 11"},
          {"UIDL", "+OK\r\n1 1000.pair\r\n2 2000.other\r\n."},
          {"RETR 1", "+OK\r\npair\r\n."},
          {"QUIT", "+OK maildir: 2 message(s) 11 octet(s)"}},
         {}, {"1000.pair:2", "2000.other:2"}},
        {"deleted", {},
         {{"DELE 1", "+OK"}, {"QUIT", "+OK maildir: 1 message(s) 6 octet(s)"}},
         {}, {"2000.other:2"}},
        {"not moved", {"-n"},
         {{"LIST", "+OK\r\n1 5\r\n2 6\r\n."}, {"QUIT", "+OK maildir: 2 message(s) 11 octet(s)"}},
         {"2000.other"}, {"1000.pair:2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        maildir = dir / "Maildir";
        make_maildir(maildir);
        put("new/1000.pair", "pair\n", 1000);
        link_as("new/1000.pair", "cur/1000.pair:2");
        put("new/2000.other", "other\n", 2000);
        Session session(preauth_options(maildir, c.args));
        EXPECT_EQ(session.read_line(), report(2, 11) + "\r\n");
        converse(session, c.exchange);
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(in("new"), c.new_after);
        EXPECT_EQ(in("cur"), c.cur_after);
        if (exists(at("cur/1000.pair:2"))) {
            EXPECT_EQ(read_file(at("cur/1000.pair:2")), "pair\n");
        }
    }
}

// Two names in cur/ are one message too; both are the mail reader's, so only a deletion
// touches them, and then removes both. Different files that share a unique name stay two
// messages.
TEST_F(SharedStorage, OnlyTheSameFileIsOneMessage) {
    put("cur/1000.a:2,S", "seen\n", 1000);
    link_as("cur/1000.a:2,S", "cur/1000.a:2,RS");
    put("new/2000.b", "new b\n", 2000);
    put("cur/2000.b:2,S", "old b\n", 2000);
    Session first(preauth_options(maildir));
    EXPECT_EQ(first.read_line(), report(3, 17) + "\r\n");
    converse(first, {{"LIST", "+OK\r\n1 5\r\n2 6\r\n3 6\r\n."},
                     {"QUIT", "+OK maildir: 3 message(s) 17 octet(s)"}});
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(in("cur"), (Texts{"1000.a:2,RS", "1000.a:2,S", "2000.b:2", "2000.b:2,S"}));

    Session second(preauth_options(maildir));
    EXPECT_EQ(second.read_line(), report(3, 17) + "\r\n");
    converse(second, {{"DELE 1", "+OK"}, {"QUIT", "+OK maildir: 2 message(s) 12 octet(s)"}});
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(in("cur"), (Texts{"2000.b:2", "2000.b:2,S"}));
}

// A name the scan took out is removed only while it is still the file the scan saw.
TEST_F(SharedStorage, ExtraNameReplacedSinceTheScanStays) {
    put("new/1000.pair", "pair\n", 1000);
    link_as("new/1000.pair", "cur/1000.pair:2");
    Session session(preauth_options(maildir));
    EXPECT_EQ(session.read_line(), report(1, 5) + "\r\n");
    ASSERT_EQ(unlink(at("new/1000.pair").c_str()), 0);
    put("new/1000.pair", "delivered again\n", 1000);
    converse(session, {{"QUIT", "+OK maildir: 1 message(s) 5 octet(s)"}});
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(read_file(at("new/1000.pair")), "delivered again\n");
    EXPECT_EQ(read_file(at("cur/1000.pair:2")), "pair\n");
}

// The server under strace, which makes the chosen calls fail: `trace` names them and the
// paths (-P) whose calls count, `inject` says how they fail.
Options under_strace(Options options, const Texts& trace) {
    options.wrapper = {"/usr/bin/strace", "-qq", "-o", "/dev/null"};
    options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
    options.wrapper.push_back("--");
    return options;
}

bool strace_works() {
    return access("/usr/bin/strace", X_OK) == 0 &&
           system("/usr/bin/strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
}

// Storage that fails under the scan (a listing cut short, a network filesystem without
// its servers) refuses the session: a mailbox read in part would let QUIT report success
// and move what it saw. Nothing is committed; the session ends with status 0.
TEST_F(SharedStorage, StorageThatFailsUnderTheScanRefusesTheSession) {
    if (!strace_works())
        GTEST_SKIP() << "strace (Debian package strace) is not installed or cannot trace";
    put("new/1000.a", "first\n", 1000);
    put("cur/1001.b:2,S", "second\n", 1001);
    const std::string unable = "[127.0.0.1][alice] unable to read directory " + maildir;
    struct Case {
        const char* what;
        Texts trace;
        std::string logged;
    };
    const Case cases[] = {
        {"readdir of new/ fails", {"-P", at("new"), "-e", "trace=getdents64",
                                   "-e", "inject=getdents64:error=EIO"},
         unable + "/new: Input/output error"},
        {"stat of a file in cur/ fails",
         // The first call is opendir's own look at the directory.
         {"-P", at("cur"), "-e", "trace=newfstatat", "-e",
          "inject=newfstatat:error=ENOTCONN:when=2+"},
         unable + "/cur: Transport endpoint is not connected"},
        {"opening cur/ fails", {"-P", "cur", "-e", "trace=openat",
                                "-e", "inject=openat:error=ESTALE"},
         unable + "/cur: Stale file handle"},
        {"the Maildir cannot be entered", {"-P", maildir, "-e", "trace=chdir",
                                           "-e", "inject=chdir:error=EBADFD"},
         unable + ": File descriptor in bad state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(under_strace(preauth_options(maildir, {"-c"}), c.trace));
        EXPECT_EQ(session.read_line(), STORAGE_FAILURE);
        // Were the session to go on, this QUIT would move new/1000.a into cur/.
        session.send("QUIT\r\n");
        EXPECT_EQ(session.read_all(), "");
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(LOG_ERR), Texts{c.logged});
        EXPECT_EQ(in("new"), Texts{"1000.a"});
        EXPECT_EQ(in("cur"), Texts{"1001.b:2,S"});
    }
}

}  // namespace
