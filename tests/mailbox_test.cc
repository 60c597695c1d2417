// Opening the mailbox at a pre-authenticated start: the choice of directory, the tmp/
// clean-up, the scan of new/ and cur/, the mailbox report and the user it is opened for.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

void set_atime(const std::string& path, time_t atime) {
    timespec times[2] = {{atime, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
        << path << ": " << std::strerror(errno);
}

// Pre-authenticated as alice from 127.0.0.1, with exactly these further arguments, as the
// owner of the Maildirs in top.
Options started_with(const TempDir& top, std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}, std::string cwd = "") {
    Options options;
    options.args = {"-u", "alice", "-r", "127.0.0.1"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = std::move(env);
    options.cwd = std::move(cwd);
    run_as_owner(options, top.path());
    return options;
}

// The summary line of a QUIT, which names the session's user.
std::string quit_summary(Session& session) {
    session.send("QUIT\r\n");
    session.read_line();
    session.wait_exit();
    for (const std::string& text : session.syslog_texts(LOG_INFO))
        if (text.find(" client quit (") != std::string::npos)
            return text;
    return "<no summary line>";
}

class Mailbox : public ::testing::Test {
protected:
    TempDir temp;
    std::string maildir = temp / "Maildir";

    void SetUp() override { make_maildir(maildir); }
    void put(const std::string& path, std::size_t size, time_t mtime = 0) {
        write_file(maildir + "/" + path, std::string(size, 'x') + "\n", mtime);
    }
};

TEST_F(Mailbox, ReportsMessagesAndOctetsAsGreetingAndForNoop) {
    write_file(maildir + "/new/1000.a.host", std::string(99, 'a') + "\n", 1000);
    write_file(maildir + "/cur/2000.b.host:2,S", std::string(249, 'b') + "\n", 2000);
    Session session(preauth_options(maildir));
    EXPECT_EQ(session.read_line(), report(2, 350) + "\r\n");
    session.send("NOOP\r\nnoop with words\r\n");
    EXPECT_EQ(session.read_line(), report(2, 350) + "\r\n");
    EXPECT_EQ(session.read_line(), report(2, 350) + "\r\n");
    session.send("DELE 1\r\nNOOP\r\n");
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    EXPECT_EQ(session.read_line(), report(1, 250) + "\r\n");
    EXPECT_EQ(quit_summary(session),
              "[127.0.0.1][alice] client quit (1/250 msgs/bytes left, 1/100 deleted)");
}

// Messages are numbered by modification time alone, whatever directory they lie in. All of
// new/ is offered to the table before cur/, and a message joins the table before an
// equal-time one it meets: so of two messages with one time, cur/'s comes first, whatever
// order each directory lists its files in.
TEST_F(Mailbox, NumbersNewAndCurTogetherByModificationTime) {
    struct File {
        const char* path;
        time_t mtime;
    };
    struct Case {
        const char* what;
        std::vector<File> files;  // sizes 2, 3, 4 and 5 in this order
        const char* uidl;
        const char* list;
    };
    const Case cases[] = {
        {"distinct times",
         {{"new/n.early", 1500}, {"new/n.late", 3500}, {"cur/c.first:2,S", 1000},
          {"cur/c.middle:2,", 2500}},
         "+OK\r\n1 c.first\r\n2 n.early\r\n3 c.middle\r\n4 n.late\r\n.\r\n",
         "+OK\r\n1 4\r\n2 2\r\n3 5\r\n4 3\r\n.\r\n"},
        {"equal times",
         {{"new/1.new-early", 1000}, {"cur/2.cur-early:2,S", 1000}, {"cur/3.cur-late:2,", 2000},
          {"new/4.new-late", 2000}},
         "+OK\r\n1 2.cur-early\r\n2 1.new-early\r\n3 3.cur-late\r\n4 4.new-late\r\n.\r\n",
         "+OK\r\n1 3\r\n2 2\r\n3 4\r\n4 5\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        maildir = dir / "Maildir";
        make_maildir(maildir);
        std::size_t size = 1;
        for (const File& file : c.files)
            put(file.path, size++, file.mtime);
        Session session(preauth_options(maildir));
        EXPECT_EQ(session.read_line(), report(4, 2 + 3 + 4 + 5) + "\r\n");
        session.send("UIDL\r\nLIST\r\n");
        EXPECT_EQ(session.read_multiline(), c.uidl);
        EXPECT_EQ(session.read_multiline(), c.list);
    }
}

TEST_F(Mailbox, RemovesFilesFromTmpOnlyWhenAccessedLongerAgoThanTheLimit) {
    // The boundary is exact only when the server reads the clock in the same second as
    // the test; a start that straddles a second is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::filesystem::remove_all(maildir + "/tmp");
        std::filesystem::create_directory(maildir + "/tmp");
        std::filesystem::create_directory(maildir + "/tmp/old-directory");
        for (const char* name : {"exactly", "older", ".dot-name", "fresh"})
            put(std::string("tmp/") + name, 10);
        time_t now = std::time(nullptr);
        set_atime(maildir + "/tmp/exactly", now - 129600);
        set_atime(maildir + "/tmp/older", now - 129601);
        set_atime(maildir + "/tmp/.dot-name", now - 10'000'000);
        set_atime(maildir + "/tmp/old-directory", now - 10'000'000);

        Session session(preauth_options(maildir));
        std::string greeting = session.read_line();
        session.close_input();
        session.wait_exit();
        if (std::time(nullptr) != now)
            continue;
        EXPECT_EQ(greeting, report(0, 0) + "\r\n");  // nothing in tmp/ is a message
        EXPECT_EQ(list_dir(maildir + "/tmp"),
                  (std::vector<std::string>{".dot-name", "exactly", "fresh", "old-directory"}));
        return;
    }
    FAIL() << "no start fell within one second";
}

// The clean-up removes regular files of tmp/ alone and follows no link, neither tmp/
// itself nor one inside it: a link there must not lead it to the user's files elsewhere.
TEST_F(Mailbox, TmpCleanUpFollowsNoLinkAndRemovesOnlyRegularFiles) {
    const time_t old = std::time(nullptr) - 10'000'000;
    std::string elsewhere = temp / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    put("../elsewhere/old-file", 10);
    set_atime(elsewhere + "/old-file", old);
    struct Case {
        const char* what;
        bool linked_tmp;  // tmp/ is a link to elsewhere/
        std::vector<std::string> tmp_after;
    };
    const Case cases[] = {
        {"tmp/ a link", true, {"old-file"}},
        {"links and special files in tmp/", false, {"fifo", "fresh", "link"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(maildir + "/tmp");
        if (c.linked_tmp) {
            std::filesystem::create_directory_symlink(elsewhere, maildir + "/tmp");
        } else {
            std::filesystem::create_directory(maildir + "/tmp");
            put("tmp/old-regular", 10);
            put("tmp/fresh", 10);
            set_atime(maildir + "/tmp/old-regular", old);
            std::filesystem::create_symlink(elsewhere + "/old-file", maildir + "/tmp/link");
            set_atime(maildir + "/tmp/link", old);
            ASSERT_EQ(mkfifo((maildir + "/tmp/fifo").c_str(), 0600), 0);
            set_atime(maildir + "/tmp/fifo", old);
        }
        // elsewhere/ is the user's own, as the links' maker would choose: the server may
        // remove from it, and must not.
        Options options = preauth_options(maildir);
        run_as_owner(options, elsewhere);
        Session session(options);
        EXPECT_EQ(session.read_line(), report(0, 0) + "\r\n");
        session.close_input();
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(list_dir(maildir + "/tmp/"), c.tmp_after);
        EXPECT_EQ(list_dir(elsewhere), std::vector<std::string>{"old-file"});
    }
}

TEST_F(Mailbox, ListsRegularFilesAndLinksToThemButNoDotNames) {
    put("new/plain", 6, 1000);
    put("new/.dot-name", 10, 900);
    put("cur/.dot-name:2,S", 10, 900);
    std::filesystem::create_directory(maildir + "/new/directory");
    std::filesystem::create_directory(maildir + "/cur/directory:2,S");
    ASSERT_EQ(mkfifo((maildir + "/new/fifo").c_str(), 0600), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = maildir + "/cur/socket";
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(listener);
    // The link's own time is now and its own size the length of the target's path; the
    // listing must show the target's.
    std::string target = temp / "target";
    write_file(target, std::string(41, 't') + "\n", 500);
    std::filesystem::create_symlink(target, maildir + "/new/link");
    std::filesystem::create_symlink(temp / "nowhere", maildir + "/new/dangling");
    std::filesystem::create_symlink(temp.path(), maildir + "/cur/to-directory");

    Session session(preauth_options(maildir));
    EXPECT_EQ(session.read_line(), report(2, 42 + 7) + "\r\n");
    session.send("UIDL\r\nLIST\r\n");
    EXPECT_EQ(session.read_multiline(), "+OK\r\n1 link\r\n2 plain\r\n.\r\n");
    EXPECT_EQ(session.read_multiline(), "+OK\r\n1 42\r\n2 7\r\n.\r\n");
}

TEST_F(Mailbox, ChoosesTheDirectoryFromOptionThenEnvironmentThenMaildir) {
    // The start directory holds "Maildir" (one message) and "relative" (two); "absolute"
    // (three) lies elsewhere. The server starts in "start" unless a case says otherwise.
    std::string start = temp / "start";
    std::string absolute = temp / "absolute";
    make_maildir(start + "/Maildir");
    make_maildir(start + "/relative");
    make_maildir(absolute);
    write_file(start + "/Maildir/new/one", "1\n");
    for (const char* name : {"one", "two"})
        write_file(start + "/relative/cur/" + name, "1\n");
    for (const char* name : {"one", "two", "three"})
        write_file(absolute + "/new/" + name, "1\n");

    // A Maildir that does not exist is named in the log by its absolute path.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string cwd;
        int messages;
        std::vector<std::string> noted;
    };
    const std::string none = "[127.0.0.1][alice] no Maildir at ";
    const Case cases[] = {
        {"default", {}, {}, start, 1, {}},
        {"MAILDIR relative", {}, {{"MAILDIR", "relative"}}, start, 2, {}},
        {"MAILDIR absolute", {}, {{"MAILDIR", absolute}}, start, 3, {}},
        {"MAILDIR empty", {}, {{"MAILDIR", ""}}, start, 0, {none}},
        {"-m relative", {"-m", "relative"}, {}, start, 2, {}},
        {"-m absolute over MAILDIR", {"-m", absolute}, {{"MAILDIR", "relative"}}, "/", 3, {}},
        {"-m empty over MAILDIR", {"-m", ""}, {{"MAILDIR", "relative"}}, start, 0, {none}},
        {"-m missing", {"-m", "missing"}, {}, start, 0, {none + start + "/missing"}},
        {"-m missing below", {"-m", "missing/Maildir"}, {}, "/", 0, {none + "/missing/Maildir"}},
        {"default missing", {}, {}, absolute, 0, {none + absolute + "/Maildir"}},
        {"MAILDIR missing, with control bytes", {}, {{"MAILDIR", "mis\n<13>sing"}}, start, 0,
         {none + start + "/mis\\x0a<13>sing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Session session(started_with(temp, c.args, c.env, c.cwd));
        EXPECT_EQ(session.read_line(), report(c.messages, 2L * c.messages) + "\r\n");
        session.close_input();
        session.wait_exit();
        EXPECT_EQ(session.syslog_texts(LOG_ERR),
                  std::vector<std::string>{"[127.0.0.1] end of line from client"});
        std::vector<std::string> noted;
        for (const std::string& text : session.syslog_texts(LOG_INFO))
            if (text.find(" no Maildir at ") != std::string::npos)
                noted.push_back(text);
        EXPECT_EQ(noted, c.noted);
    }
}

TEST_F(Mailbox, MissingDirectoriesContributeNothing) {
    struct Case {
        const char* what;
        std::vector<const char*> remove;
        int messages;
    };
    const Case cases[] = {
        {"no tmp/", {"tmp"}, 2},
        {"no new/", {"new"}, 1},
        {"no cur/", {"cur"}, 1},
        {"neither", {"new", "cur"}, 0},
        {"no Maildir", {""}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(maildir);
        make_maildir(maildir);
        put("new/in-new", 9, 1000);
        put("cur/in-cur:2,S", 9, 2000);
        for (const char* dir : c.remove)
            std::filesystem::remove_all(maildir + "/" + dir);
        Session session(preauth_options(maildir));
        EXPECT_EQ(session.read_line(), report(c.messages, 10L * c.messages) + "\r\n");
        EXPECT_EQ(quit_summary(session),
                  "[127.0.0.1][alice] client quit (" + std::to_string(c.messages) + "/" +
                      std::to_string(10 * c.messages) + " msgs/bytes left, 0/0 deleted)");
        EXPECT_EQ(session.syslog_texts(LOG_ERR), std::vector<std::string>{});
        // Only the Maildir itself missing is worth a line: mail may be delivered elsewhere.
        std::vector<std::string> info = session.syslog_texts(LOG_INFO);
        bool noted = std::find(info.begin(), info.end(),
                               "[127.0.0.1][alice] no Maildir at " + maildir) != info.end();
        EXPECT_EQ(noted, c.remove == std::vector<const char*>{""});
    }
}

TEST_F(Mailbox, PreAuthenticatedUserFallsBackToLognameThenAccountThenUid) {
    // The server's real ids: the Maildir's owner's when the tests run as root.
    Options owner;
    run_as_owner(owner, maildir);
    uid_t uid = owner.run_as ? owner.run_as->uid : getuid();
    gid_t gid = owner.run_as ? owner.run_as->gid : getgid();
    std::string with_account = temp / "passwd";
    std::string without_account = temp / "passwd-other";
    std::string group = temp / "group";
    write_file(with_account, "dave:x:" + std::to_string(uid) + ":" + std::to_string(gid) +
                                 ":Dave:/nonexistent:/bin/sh\n");
    write_file(without_account,
               "erin:x:" + std::to_string(uid + 1) + ":1:Erin:/nonexistent:/bin/sh\n");
    write_file(group, "users:x:" + std::to_string(gid) + ":\n");

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string passwd;  // empty: the system's account database
        std::string user;
    };
    const Case cases[] = {
        {{"-a"}, {{"LOGNAME", "carol"}}, "", "carol"},
        {{"-u", "bob"}, {{"LOGNAME", "carol"}}, "", "bob"},
        {{"-a", "-u", ""}, {{"LOGNAME", "carol"}}, "", ""},
        {{"-a"}, {{"LOGNAME", ""}}, with_account, "dave"},
        {{"-a"}, {}, with_account, "dave"},
        {{"-a"}, {}, without_account, "#" + std::to_string(uid)},
        // Names from a front end are escaped as a client's USER is.
        {{"-a"}, {{"LOGNAME", "carol\n<13>x\x1b"}}, "", "carol\\x0a<13>x\\x1b"},
        {{"-u", "bob\r\n<13>x"}, {}, "", "bob\\x0d\\x0a<13>x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Options options;
        options.args = c.args;
        options.args.insert(options.args.end(), {"-r", "127.0.0.1", "-m", maildir});
        options.env = c.env;
        options.run_as = owner.run_as;
        if (!c.passwd.empty()) {
            options.preload = {nss_wrapper_library()};
            options.env["NSS_WRAPPER_PASSWD"] = c.passwd;
            options.env["NSS_WRAPPER_GROUP"] = group;
        }
        Session session(options);
        EXPECT_EQ(session.read_line(), report(0, 0) + "\r\n");
        EXPECT_EQ(quit_summary(session), "[127.0.0.1][" + c.user +
                                             "] client quit (0/0 msgs/bytes left, 0/0 deleted)");
    }
}

}  // namespace
