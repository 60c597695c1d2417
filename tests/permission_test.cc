// A Maildir that its user may not fully read or change: the mailbox is served as far as it
// can be, and the log tells the administrator what hid or kept the mail, and why.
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

class Permissions : public ::testing::Test {
protected:
    TempDir top;
    std::string maildir = top / "Maildir";

    // new/1000.a (6 bytes) and cur/1001.b:2,S (7 bytes).
    void SetUp() override {
        make_maildir(maildir);
        write_file(maildir + "/new/1000.a", "first\n", 1000);
        write_file(maildir + "/cur/1001.b:2,S", "second\n", 1001);
    }

    // A pre-authenticated session of the Maildir's owner, who is not root.
    Options owner_options(std::vector<std::string> extra = {}) {
        Options options = preauth_options(maildir, std::move(extra));
        run_unprivileged(options, top, maildir);
        return options;
    }

    void change_mode(const std::string& path, mode_t mode) {
        ASSERT_EQ(chmod((maildir + path).c_str(), mode), 0) << path;
    }
};

// A directory that exists but cannot be read is served as empty, or left out, as a
// missing one is, but with a line at LOG_ERR that names it and the reason.
TEST_F(Permissions, UnreadableDirectoriesAreServedAsFarAsTheyGoAndLogged) {
    struct Case {
        const char* what;
        const char* directory;  // inside the Maildir; "" for the Maildir itself
        mode_t mode;
        const char* report;
        std::string logged;
    };
    const Case cases[] = {
        {"the Maildir", "", 0, "+OK maildir: 0 message(s) 0 octet(s)",
         "[127.0.0.1][alice] unable to read directory " + maildir + ": Permission denied"},
        {"new/", "/new", 0, "+OK maildir: 1 message(s) 7 octet(s)",
         "[127.0.0.1][alice] unable to read directory " + maildir + "/new: Permission denied"},
        {"cur/", "/cur", 0, "+OK maildir: 1 message(s) 6 octet(s)",
         "[127.0.0.1][alice] unable to read directory " + maildir + "/cur: Permission denied"},
        // Readable but not searchable: the names are there, the files cannot be reached.
        {"cur/ without search", "/cur", 0644, "+OK maildir: 1 message(s) 6 octet(s)",
         "[127.0.0.1][alice] unable to read directory " + maildir + "/cur: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = owner_options();
        change_mode(c.directory, c.mode);
        Session session(options);
        EXPECT_EQ(session.read_line(), std::string(c.report) + "\r\n");
        session.close_input();
        EXPECT_EQ(session.wait_exit(), 0);
        change_mode(c.directory, 0755);
        EXPECT_EQ(session.syslog_texts(LOG_ERR),
                  (Texts{c.logged, "[127.0.0.1] end of line from client"}));
    }
}

// A message file that is there but may not be opened answers as a missing one does, and
// is logged; the session goes on.
TEST_F(Permissions, UnreadableMessageFileIsLogged) {
    Options options = owner_options();
    Session session(options);
    EXPECT_EQ(session.read_line(), "+OK maildir: 2 message(s) 13 octet(s)\r\n");
    change_mode("/cur/1001.b:2,S", 0);
    session.send("RETR 2\r\nTOP 2 0\r\nRETR 1\r\n");
    EXPECT_EQ(session.read_line(), "-ERR no such message\r\n");
    EXPECT_EQ(session.read_line(), "-ERR no such message\r\n");
    EXPECT_EQ(session.read_multiline(), "+OK\r\nfirst\r\n.\r\n");
    session.close_input();
    EXPECT_EQ(session.wait_exit(), 0);
    std::string line = "[127.0.0.1][alice] unable to open message file " + maildir +
                       "/cur/1001.b:2,S: Permission denied";
    EXPECT_EQ(session.syslog_texts(LOG_ERR),
              (Texts{line, line, "[127.0.0.1] end of line from client"}));
}

// A deletion that cannot be carried out is no success: QUIT says so (RFC 1939, section 6)
// after the summary and the rest of the commit, and the log says which file and why.
TEST_F(Permissions, DeletionThatFailsIsReportedByQuit) {
    write_file(maildir + "/new/1002.c", "third\n", 1002);
    for (bool commit_on_error : {false, true}) {
        SCOPED_TRACE(commit_on_error ? "aborted under -c" : "QUIT");
        Options options = owner_options(commit_on_error ? Texts{"-c"} : Texts{});
        Session session(options);
        EXPECT_EQ(session.read_line(), "+OK maildir: 3 message(s) 19 octet(s)\r\n");
        change_mode("/cur", 0555);
        session.send("DELE 2\r\nDELE 3\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        if (commit_on_error) {
            session.close_input();
        } else {
            session.send("QUIT\r\n");
            EXPECT_EQ(session.read_line(), "-ERR some deleted messages not removed\r\n");
        }
        EXPECT_EQ(session.wait_exit(), 0);
        change_mode("/cur", 0755);
        // Each failure in the order of the table, then their count with the first error.
        Texts errors = {
            "[127.0.0.1][alice] unable to move " + maildir + "/new/1000.a: Permission denied",
            "[127.0.0.1][alice] unable to remove " + maildir +
                "/cur/1001.b:2,S: Permission denied",
            "[127.0.0.1][alice] commit incomplete: 1 deletion(s) and 1 move(s) not carried out: "
            "Permission denied"};
        if (commit_on_error)
            errors.insert(errors.begin(), "[127.0.0.1] end of line from client");
        EXPECT_EQ(session.syslog_texts(LOG_ERR), errors);
        std::string reason = commit_on_error ? "client read error" : "client quit";
        EXPECT_EQ(last_of(session.syslog_texts(LOG_INFO)),
                  "[127.0.0.1][alice] " + reason + " (1/6 msgs/bytes left, 2/13 deleted)");
        // The deletion in new/ was carried out; the move into read-only cur/ was not.
        EXPECT_EQ(list_dir(maildir + "/new"), Texts{"1000.a"});
        EXPECT_EQ(list_dir(maildir + "/cur"), Texts{"1001.b:2,S"});
        write_file(maildir + "/new/1002.c", "third\n", 1002);
    }
}

// A file name is the mailbox owner's to choose: in a log line every byte of it that is not
// printable ASCII is escaped, so that no name can end the line and forge another, and a
// plain name is logged as it is. One file cannot be opened, one removed, one moved.
TEST_F(Permissions, FileNamesInTheLogAreEscaped) {
    struct Case {
        std::string name;
        std::string logged;
    };
    const Case cases[] = {
        {"x\n<13>zoderaza[1]: [192.0.2.1] login incorrect for [root]\x1b[2K",
         "x\\x0a<13>zoderaza[1]: [192.0.2.1] login incorrect for [root]\\x1b[2K"},
        {"host.example,S=6", "host.example,S=6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        const std::string unreadable = "/new/2000." + c.name;
        const std::string deleted = "/new/2001." + c.name;
        write_file(maildir + unreadable, "third\n", 2000);
        write_file(maildir + deleted, "fourth\n", 2001);
        Options options = owner_options();
        Session session(options);
        EXPECT_EQ(session.read_line(), "+OK maildir: 4 message(s) 26 octet(s)\r\n");
        change_mode(unreadable, 0);
        change_mode("/new", 0555);
        converse(session, {{"RETR 3", "-ERR no such message"},
                           {"DELE 4", "+OK"},
                           {"QUIT", "-ERR some deleted messages not removed"}});
        EXPECT_EQ(session.wait_exit(), 0);
        change_mode("/new", 0755);
        const std::string denied = ": Permission denied";
        const std::string at = "[127.0.0.1][alice] ";
        EXPECT_EQ(session.syslog_texts(LOG_ERR),
                  (Texts{at + "unable to open message file " + maildir + "/new/2000." +
                             c.logged + denied,
                         at + "unable to move " + maildir + "/new/1000.a" + denied,
                         at + "unable to move " + maildir + "/new/2000." + c.logged + denied,
                         at + "unable to remove " + maildir + "/new/2001." + c.logged + denied,
                         at + "commit incomplete: 1 deletion(s) and 2 move(s) not carried "
                              "out: Permission denied"}));
        ASSERT_EQ(unlink((maildir + unreadable).c_str()), 0);
        ASSERT_EQ(unlink((maildir + deleted).c_str()), 0);
    }
}

}  // namespace
