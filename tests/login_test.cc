// USER and PASS against a test account database with real crypt(3) hashes, and the
// change of identity: faked by uid_wrapper for most cases, real when the suite runs as root.
#include <crypt.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

const char* const GREETING = "+OK quarvel 0.97 (26 Feb 2001) ready\r\n";

// A real hash of password under a fresh salt of the method named by prefix ("$y$", "$6$").
std::string make_hash(const char* prefix, const char* password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return "<no salt>";
    static crypt_data work;
    const char* hash = crypt_r(password, salt, &work);
    return hash != nullptr && hash[0] != '*' ? hash : "<no hash>";
}

// Ids that no account or group of the system uses, so a real identity change is visible.
uid_t unused_id(uid_t from) {
    while (getpwuid(from) != nullptr || getgrgid(from) != nullptr)
        ++from;
    return from;
}

void append_line(const std::string& path, const std::string& line) {
    std::ofstream(path, std::ios::app) << line << "\n";
}

// The Uid, Gid and Groups lines of a live process, without their labels.
std::map<std::string, std::string> process_ids(pid_t pid) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::map<std::string, std::string> ids;
    for (std::string line; std::getline(lines, line);) {
        std::size_t colon = line.find(':');
        std::string key = line.substr(0, colon);
        if (key == "Uid" || key == "Gid" || key == "Groups")
            ids[key] = line.substr(line.find_first_not_of(" \t", colon + 1));
    }
    return ids;
}

std::set<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::set<std::string> found;
    for (std::string word; in >> word;)
        found.insert(word);
    return found;
}

class Login : public ::testing::Test {
protected:
    enum class Identity { FAKED, REAL };

    void SetUp() override {
        // Readable by a server that runs as another user.
        chmod(root.path().c_str(), 0755);
        write_file(passwd_file(), "");
        write_file(group_file(), "");
        write_file(shadow_file(), "");
        next_id = unused_id(47100);
    }

    std::string passwd_file() const { return root / "passwd"; }
    std::string group_file() const { return root / "group"; }
    std::string shadow_file() const { return root / "shadow"; }

    // Adds an account with its own group; shadow_hash absent means no shadow entry.
    // Returns its uid, which is also its gid.
    uid_t add_account(const std::string& name, const std::string& passwd_hash,
                      std::optional<std::string> shadow_hash, const std::string& home) {
        uid_t id = next_id;
        next_id = unused_id(id + 1);
        std::string ids = std::to_string(id) + ":" + std::to_string(id);
        append_line(passwd_file(),
                    name + ":" + passwd_hash + ":" + ids + "::" + home + ":/bin/sh");
        append_line(group_file(), name + ":x:" + std::to_string(id) + ":");
        if (shadow_hash)
            append_line(shadow_file(), name + ":" + *shadow_hash + ":19000:0:99999:7:::");
        return id;
    }

    gid_t add_group(const std::string& name, const std::string& members) {
        gid_t id = next_id;
        next_id = unused_id(id + 1);
        append_line(group_file(), name + ":x:" + std::to_string(id) + ":" + members);
        return id;
    }

    // A session whose account lookups see only the test's files. FAKED also lets the
    // server believe it is root and change identity without the kernel's say.
    Options options(Identity identity = Identity::FAKED, std::vector<std::string> args = {}) {
        Options options;
        options.args = std::move(args);
        options.preload = {nss_wrapper_library()};
        options.env = {{"NSS_WRAPPER_PASSWD", passwd_file()},
                       {"NSS_WRAPPER_GROUP", group_file()},
                       {"NSS_WRAPPER_SHADOW", shadow_file()}};
        if (identity == Identity::FAKED) {
            options.preload.push_back(uid_wrapper_library());
            options.env["UID_WRAPPER"] = "1";
            options.env["UID_WRAPPER_ROOT"] = "1";
        }
        return options;
    }

    // A home directory holding a Maildir with two messages of 6 bytes each.
    std::string home_with_mail(const std::string& name) {
        std::string home = root / name;
        make_maildir(home + "/Maildir");
        write_file(home + "/Maildir/new/1000.a", "hello\n", 1000);
        write_file(home + "/Maildir/cur/1001.b:2,S", "world\n", 1001);
        return home;
    }

    // Greeting, USER, then PASS; returns the reply to PASS.
    static std::string log_in(Session& session, const std::string& user,
                              const std::string& password) {
        EXPECT_EQ(session.read_line(), GREETING);
        session.send("USER " + user + "\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        session.send("PASS " + password + "\r\n");
        return session.read_line();
    }

    TempDir root;
    uid_t next_id = 0;
};

TEST_F(Login, AnswersEachAttemptAndEndsAFailedOne) {
    std::string yescrypt = make_hash("$y$", "s3cret");
    std::string sha512 = make_hash("$6$", "two  words ");
    std::string other = make_hash("$6$", "s3cret");
    // carol's hash is in the shadow database only; dave has no shadow entry at all.
    add_account("carol", "x", yescrypt, home_with_mail("carol"));
    add_account("dave", sha512, std::nullopt, root / "dave");
    std::filesystem::create_directories(root / "dave");
    // Locked and empty hashes; gina's shadow entry overrides the usable passwd hash.
    add_account("gina", other, "!" + other, root / "carol");
    add_account("hank", "", "", root / "carol");
    add_account("ivan", "x", "*", root / "carol");

    struct Case {
        const char* user;
        const char* password;
        const char* reply;
        const char* log_line;  // the line at LOG_INFO after the connection's, or none
    };
    const Case cases[] = {
        {"carol", "s3cret", "+OK maildir: 2 message(s) 12 octet(s)", nullptr},
        {"dave", "two  words ", "+OK maildir: 0 message(s) 0 octet(s)", nullptr},
        {"carol", "s3cret ", "-ERR login incorrect", "[127.0.0.1] login incorrect for [carol]"},
        {"carol", "S3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [carol]"},
        {"dave", "two  words", "-ERR login incorrect", "[127.0.0.1] login incorrect for [dave]"},
        {"dave", "two words ", "-ERR login incorrect", "[127.0.0.1] login incorrect for [dave]"},
        {"carol ", "s3cret", "-ERR login incorrect", "[127.0.0.1] user unknown: [carol ]"},
        {"Carol", "s3cret", "-ERR login incorrect", "[127.0.0.1] user unknown: [Carol]"},
        {"nobody", "s3cret", "-ERR login incorrect", "[127.0.0.1] user unknown: [nobody]"},
        {"gina", "s3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [gina]"},
        {"hank", "s3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [hank]"},
        {"ivan", "s3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [ivan]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        Session session(options(Identity::FAKED, {"-d"}));
        EXPECT_EQ(log_in(session, c.user, c.password), std::string(c.reply) + "\r\n");
        if (c.log_line == nullptr) {
            session.send("STAT\r\n");
            EXPECT_EQ(session.read_line().substr(0, 4), "+OK ");
            session.close_input();
        } else {
            EXPECT_EQ(session.read_all(), "");  // the connection ends, nothing more said
        }
        EXPECT_EQ(session.wait_exit(), 0);
        std::vector<std::string> info{"connection from 127.0.0.1"};
        if (c.log_line != nullptr)
            info.push_back(c.log_line);
        EXPECT_EQ(session.syslog_texts(LOG_INFO), info);
        // Even the protocol trace of -d shows neither the password nor a stored hash.
        std::vector<std::string> debug = session.syslog_texts(LOG_DEBUG);
        EXPECT_NE(std::find(debug.begin(), debug.end(), "in: PASS <hidden>"), debug.end());
        for (const std::string& text : session.syslog_texts()) {
            EXPECT_EQ(text.find(c.password), std::string::npos) << text;
            EXPECT_EQ(text.find("$6$"), std::string::npos) << text;
            EXPECT_EQ(text.find("$y$"), std::string::npos) << text;
        }
    }
}

TEST_F(Login, RefusalsLeaveTheSessionAndChargeAsTheirTable) {
    add_account("carol", "x", make_hash("$y$", "s3cret"), home_with_mail("carol"));
    add_account("dave", make_hash("$6$", "other"), std::nullopt, root / "carol");
    Session session(options());
    EXPECT_EQ(session.read_line(), GREETING);
    // Each pair: a line sent and its reply; "*" marks the replies that charge.
    const std::pair<const char*, const char*> steps[] = {
        {"PASS s3cret", "-ERR user first*"},
        {"USER", "-ERR argument expected"},
        {"USER   ", "-ERR argument expected"},
        {"USER carol", "+OK"},
        {"USER dave", "-ERR user already specified*"},
        {"PASS", "-ERR argument expected*"},
        {"PASS   ", "-ERR argument expected*"},
        {"PASS s3cret", "+OK maildir: 2 message(s) 12 octet(s)"},  // carol's, the first name
        {"PASS s3cret", "-ERR already authenticated*"},
        {"USER dave", "-ERR user already specified*"},
        {"STAT", "+OK 2 12"},
    };
    int charged = 0;
    for (const auto& [line, reply] : steps) {
        SCOPED_TRACE(line);
        session.send(std::string(line) + "\r\n");
        std::string expected = reply;
        if (expected.back() == '*') {
            expected.pop_back();
            ++charged;
        }
        EXPECT_EQ(session.read_line(), expected + "\r\n");
    }
    // The budget of 50 charged commands runs out exactly after the remaining NOOPs.
    for (int i = charged; i < 49; ++i) {
        session.send("NOOP\r\n");
        ASSERT_EQ(session.read_line(), "+OK maildir: 2 message(s) 12 octet(s)\r\n") << i;
    }
    session.send("NOOP\r\n");
    EXPECT_EQ(session.read_line(), "+OK maildir: 2 message(s) 12 octet(s)\r\n");
    EXPECT_EQ(session.read_line(), "-ERR too many junk received\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
}

TEST_F(Login, PreAuthenticatedSessionRefusesBoth) {
    TempDir maildir;
    make_maildir(maildir.path());
    Session session(preauth_options(maildir.path()));
    EXPECT_EQ(session.read_line(), "+OK maildir: 0 message(s) 0 octet(s)\r\n");
    session.send("PASS s3cret\r\n");
    EXPECT_EQ(session.read_line(), "-ERR already authenticated\r\n");
    session.send("USER bob\r\n");
    EXPECT_EQ(session.read_line(), "-ERR user already specified\r\n");
    for (int i = 2; i < 49; ++i) {
        session.send("NOOP\r\n");
        ASSERT_EQ(session.read_line(), "+OK maildir: 0 message(s) 0 octet(s)\r\n") << i;
    }
    session.send("NOOP\r\n");
    EXPECT_EQ(session.read_line(), "+OK maildir: 0 message(s) 0 octet(s)\r\n");
    EXPECT_EQ(session.read_line(), "-ERR too many junk received\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
}

TEST_F(Login, EndsWhenTheHomeDirectoryIsMissing) {
    std::string home = root / "gone";
    add_account("carol", "x", make_hash("$y$", "s3cret"), home);
    Session session(options());
    EXPECT_EQ(log_in(session, "carol", "s3cret"), "-ERR unable to access homedir\r\n");
    EXPECT_EQ(session.read_all(), "");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(session.syslog_texts(LOG_ERR),
              std::vector<std::string>{"unable to access home directory " + home +
                                       ": No such file or directory"});
}

// libcrypt is loaded only to check a password; one that cannot be loaded fails the login
// as a wrong password would, and the log says why.
TEST_F(Login, FailsTheLoginWhenLibcryptCannotBeLoaded) {
    add_account("carol", "x", make_hash("$y$", "s3cret"), home_with_mail("carol"));
    write_file(root / "libcrypt.so.1", "not a library\n");
    Options broken = options();
    broken.env["LD_LIBRARY_PATH"] = root.path();
    Session session(broken);
    EXPECT_EQ(log_in(session, "carol", "s3cret"), "-ERR login incorrect\r\n");
    EXPECT_EQ(session.read_all(), "");
    EXPECT_EQ(session.wait_exit(), 0);
    std::vector<std::string> errors = session.syslog_texts(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[127.0.0.1][carol] unable to load libcrypt.so.1: ", 0), 0u)
        << errors[0];
    EXPECT_EQ(session.syslog_texts(LOG_INFO).back(), "[127.0.0.1] login incorrect for [carol]");
}

// A server that may not change identity: run as an ordinary user, without uid_wrapper.
TEST_F(Login, EndsWhenTheIdentityCannotChange) {
    uid_t id = add_account("carol", "x", make_hash("$y$", "s3cret"), home_with_mail("carol"));
    Options unprivileged = options(Identity::REAL);
    if (geteuid() == 0)
        unprivileged.run_as = Options::Identity{id, id};
    Session session(unprivileged);
    EXPECT_EQ(log_in(session, "carol", "s3cret"), "-ERR unable to setup privileges\r\n");
    EXPECT_EQ(session.read_all(), "");
    EXPECT_EQ(session.wait_exit(), 0);
    // nss_wrapper's initgroups overwrites the errno of its failed setgroups, so only
    // the line's own part is fixed here.
    std::vector<std::string> errors = session.syslog_texts(LOG_ERR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[127.0.0.1][carol] unable to set privileges: ", 0), 0u)
        << errors[0];
}

TEST_F(Login, TakesOnTheAccountsIdentity) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a real change of identity needs root";
    std::string home = home_with_mail("carol");
    uid_t id = add_account("carol", "x", make_hash("$y$", "s3cret"), home);
    gid_t extra = add_group("mailers", "dave,carol");
    std::filesystem::create_directories(root / "locked");
    chmod((root / "locked").c_str(), 0700);
    add_account("dave", "x", make_hash("$6$", "other"), root / "locked");
    for (const char* path : {"", "/Maildir", "/Maildir/new", "/Maildir/cur", "/Maildir/tmp",
                             "/Maildir/new/1000.a", "/Maildir/cur/1001.b:2,S"})
        ASSERT_EQ(chown((home + path).c_str(), id, id), 0) << path;

    Session session(options(Identity::REAL));
    EXPECT_EQ(log_in(session, "carol", "s3cret"), "+OK maildir: 2 message(s) 12 octet(s)\r\n");
    std::string ids = std::to_string(id);
    std::map<std::string, std::string> status = process_ids(session.pid());
    EXPECT_EQ(status["Uid"], ids + "\t" + ids + "\t" + ids + "\t" + ids);
    EXPECT_EQ(status["Gid"], ids + "\t" + ids + "\t" + ids + "\t" + ids);
    EXPECT_EQ(words(status["Groups"]), (std::set<std::string>{ids, std::to_string(extra)}));
    // The commit runs as the account too: it may move the message out of new/.
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line(), "+OK maildir: 2 message(s) 12 octet(s)\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
    EXPECT_EQ(list_dir(home + "/Maildir/cur"),
              (std::vector<std::string>{"1000.a:2", "1001.b:2,S"}));

    // A home directory that the new identity may not enter.
    Session locked(options(Identity::REAL));
    EXPECT_EQ(log_in(locked, "dave", "other"), "-ERR unable to access homedir\r\n");
    EXPECT_EQ(locked.wait_exit(), 0);
    EXPECT_EQ(locked.syslog_texts(LOG_ERR),
              std::vector<std::string>{"unable to access home directory " + root / "locked" +
                                       ": Permission denied"});
}

}  // namespace
