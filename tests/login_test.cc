// USER and PASS against a test account database with real crypt(3) hashes, and the
// change of identity: faked by uid_wrapper for most cases, real when the suite runs as root.
#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <ctime>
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


// A real hash of password under a fresh salt of the method named by prefix ("$y$", "$6$"),
// at the method's default cost unless one is given.
std::string make_hash(const char* prefix, const char* password, unsigned long cost = 0) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt) == nullptr)
        return "<no salt>";
    static crypt_data work;
    const char* hash = crypt_r(password, salt, &work);
    return hash != nullptr && hash[0] != '*' ? hash : "<no hash>";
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

// The method and cost of a crypt setting: "$y$j9T$" of "$y$j9T$salt$hash"; a setting
// of no known form stands for itself.
std::string method_and_cost(const std::string& setting) {
    std::size_t third = setting.size() > 1 && setting[0] == '$' ? setting.find('$', 1) : 0;
    if (third != std::string::npos && third != 0)
        third = setting.find('$', third + 1);
    return third == std::string::npos || third == 0 ? setting : setting.substr(0, third + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The writable memory of a live process, a string for each mapping. Mappings of more than
// 256 MB are a sanitizer's reserved shadow, not the server's own data.
std::vector<std::string> writable_memory(pid_t pid) {
    std::string proc = "/proc/" + std::to_string(pid);
    std::istringstream maps(read_file(proc + "/maps"));
    int memory = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(memory, 0) << "cannot read the memory of " << pid;
    std::vector<std::string> regions;
    for (std::string line; memory >= 0 && std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        char permissions[5] = "";
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3 ||
            permissions[0] != 'r' || permissions[1] != 'w' || end - start > (256ul << 20))
            continue;
        std::string region(end - start, '\0');
        ssize_t got = pread(memory, region.data(), region.size(), static_cast<off_t>(start));
        region.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        regions.push_back(std::move(region));
    }
    if (memory >= 0)
        close(memory);
    return regions;
}

bool memory_holds(pid_t pid, const std::string& needle) {
    for (const std::string& region : writable_memory(pid))
        if (region.find(needle) != std::string::npos)
            return true;
    return false;
}

// Which pairs of bytes begin a piece, indexed by the first byte times 256 plus the second.
using PairTable = std::array<bool, 256 * 256>;

// The first place from at on where a pair marked in starts begins, or the size. Not
// instrumented: under AddressSanitizer it reads hundreds of megabytes.
[[gnu::no_sanitize("address", "undefined")]]
std::size_t next_start(std::string_view bytes, std::size_t at, const PairTable& starts) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const bool* table = starts.data();
    std::size_t size = bytes.size();
    while (at + 1 < size && !table[data[at] * 256u + data[at + 1]])
        ++at;
    return at + 1 < size ? at : size;
}

// Every piece of 16 characters of the texts that lies anywhere in the bytes, each with the
// text it is part of. A secret seldom stays whole: what a library hashed it with keeps runs
// of it in dead stack and freed buffers, a register saved on the stack holds 16 or 32
// bytes of it, and a wipe that falls short leaves all but its start, so each piece is
// looked for.
std::set<std::string> pieces_found(const std::vector<std::string>& bytes,
                                   const std::vector<std::string>& texts) {
    constexpr std::size_t PIECE = 16;
    std::map<std::string_view, const std::string*> pieces;
    PairTable starts{};
    for (const std::string& text : texts)
        for (std::size_t at = 0; at + PIECE <= text.size(); ++at) {
            pieces.emplace(std::string_view(text).substr(at, PIECE), &text);
            starts[static_cast<unsigned char>(text[at]) * 256u +
                   static_cast<unsigned char>(text[at + 1])] = true;
        }
    std::set<std::string> found;
    for (std::string_view part : bytes)
        for (std::size_t at = next_start(part, 0, starts); at + PIECE <= part.size();
             at = next_start(part, at + 1, starts)) {
            auto piece = pieces.find(part.substr(at, PIECE));
            if (piece != pieces.end())
                found.insert(std::string(piece->first) + " of " + *piece->second);
        }
    return found;
}

// What start-up logs in USER/PASS mode when the server is not root.
std::string not_root_line(const Options& options) {
    uid_t uid = options.run_as ? options.run_as->uid : geteuid();
    return "not running as root (effective uid " + std::to_string(uid) +
           "): no login can succeed";
}

// The text as the recorder's ZODERAZA_TEST_SECRETS spells it: two hex digits a byte.
std::string hex(const std::string& text) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string spelt;
    for (unsigned char byte : text) {
        spelt += DIGITS[byte >> 4];
        spelt += DIGITS[byte & 0xF];
    }
    return spelt;
}

// A core of a live process, as gdb's gcore writes it (the process goes on afterwards);
// empty when gdb fails. No symbols are needed, so none are looked for.
[[maybe_unused]] std::string core_of(pid_t pid, const TempDir& dir) {
    std::string path = dir / ("core." + std::to_string(pid));
    std::string command = "timeout 60 gdb -nx -batch -iex 'set auto-solib-add off' "
                          "-iex 'set debuginfod enabled off' -p " + std::to_string(pid) +
                          " -ex 'gcore " + path + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return "";
    std::string core = read_file(path);
    std::filesystem::remove(path);
    return core;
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

    // Adds an account with its own group; shadow_hash absent means no shadow entry, whose
    // fields after the hash are ageing. Returns its uid, which is also the id of its own
    // group, unless uid is given; gid, when given, is its primary group instead.
    uid_t add_account(const std::string& name, const std::string& passwd_hash,
                      std::optional<std::string> shadow_hash, const std::string& home,
                      const std::string& ageing = "19000:0:99999:7:::",
                      std::optional<uid_t> uid = std::nullopt,
                      std::optional<gid_t> gid = std::nullopt) {
        uid_t id = next_id;
        next_id = unused_id(id + 1);
        std::string ids =
            std::to_string(uid.value_or(id)) + ":" + std::to_string(gid.value_or(id));
        append_line(passwd_file(),
                    name + ":" + passwd_hash + ":" + ids + "::" + home + ":/bin/sh");
        append_line(group_file(), name + ":x:" + std::to_string(id) + ":");
        if (shadow_hash)
            append_line(shadow_file(), name + ":" + *shadow_hash + ":" + ageing);
        return uid.value_or(id);
    }

    gid_t add_group(const std::string& name, const std::string& members) {
        gid_t id = next_id;
        next_id = unused_id(id + 1);
        append_line(group_file(), name + ":x:" + std::to_string(id) + ":" + members);
        return id;
    }

    // A session whose account lookups see only the test's files: as the C library reads
    // them in service, in place of /etc's, when the tests run as root, else through
    // nss_wrapper. FAKED also lets the server believe it is root and change identity
    // without the kernel's say. The refused-login delay is recorded, not slept.
    Options options(Identity identity = Identity::FAKED, std::vector<std::string> args = {}) {
        Options options;
        options.args = std::move(args);
        options.env = {{"ZODERAZA_TEST_DELAY", "none"}, {"ZODERAZA_RECORD_READS", "1"}};
        if (geteuid() == 0) {
            options.account_files = root.path();
        } else {
            options.preload = {nss_wrapper_library()};
            options.env["NSS_WRAPPER_PASSWD"] = passwd_file();
            options.env["NSS_WRAPPER_GROUP"] = group_file();
            options.env["NSS_WRAPPER_SHADOW"] = shadow_file();
        }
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
    std::string log_in(Session& session, const std::string& user, const std::string& password) {
        EXPECT_EQ(session.read_line(), GREETING);
        session.send("USER " + user + "\r\n");
        EXPECT_EQ(session.read_line(), "+OK\r\n");
        pass_sent = std::chrono::steady_clock::now();
        session.send("PASS " + password + "\r\n");
        return session.read_line();
    }

    // A refused PASS sleeps once, on the monotonic clock (steady_clock's), until a second
    // after its line was read: a second after the read that brought it returned (the last
    // of descriptor 0 before the sleep, as the recorder saw it under
    // ZODERAZA_RECORD_READS), and so by no more than the server's own few steps from that
    // read to the PASS command later, however busy the machine. Any other PASS does not
    // sleep.
    void expect_delay(Session& session, bool refused) {
        std::vector<LogRecord> sleeps;
        std::string read_at;  // the last read before the sleep
        for (const LogRecord& record : session.log()) {
            if (record.kind == "sleep")
                sleeps.push_back(record);
            else if (record.kind == "read" && sleeps.empty())
                read_at = record.text;
        }
        if (!refused) {
            EXPECT_TRUE(sleeps.empty());
            return;
        }
        ASSERT_EQ(sleeps.size(), 1u);
        int clock = -1;
        long long seconds = 0;
        long nanoseconds = 0;
        ASSERT_EQ(std::sscanf(sleeps[0].text.c_str(), "%d %lld.%ld", &clock, &seconds,
                              &nanoseconds), 3) << sleeps[0].text;
        EXPECT_EQ(clock, CLOCK_MONOTONIC);
        EXPECT_EQ(sleeps[0].priority, TIMER_ABSTIME);
        auto until = std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
        long long read_seconds = 0;
        long read_nanoseconds = 0;
        ASSERT_EQ(std::sscanf(read_at.c_str(), "%lld.%ld", &read_seconds, &read_nanoseconds), 2)
            << "no read of the PASS line recorded: " << read_at;
        auto after_reading = until - std::chrono::seconds(read_seconds) -
                             std::chrono::nanoseconds(read_nanoseconds);
        EXPECT_GE(after_reading, 1s);
        EXPECT_LT(after_reading, 1500ms);
    }

    std::vector<std::string> add_accounts_of_every_method(const std::string& password);

    // options() for a session whose memory is looked through for secrets.
    Options scanned_options() {
        Options scanned = options();
#ifdef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps a heap of its own, where M_PERTURB does nothing.
        scanned.env["ASAN_OPTIONS"] = "max_free_fill_size=1048576";
#endif
        return scanned;
    }

    TempDir root;
    uid_t next_id = 0;
    std::chrono::steady_clock::time_point pass_sent;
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
        const char* log_line;  // the line at LOG_INFO after the connection's (and after
                               // "logged in" for a login), or none
    };
    // dave logs in to a home without a Maildir, which is noted.
    const std::string no_maildir = "[127.0.0.1][dave] no Maildir at " + root / "dave/Maildir";
    const Case cases[] = {
        {"carol", "s3cret", "+OK maildir: 2 message(s) 12 octet(s)", nullptr},
        {"dave", "two  words ", "+OK maildir: 0 message(s) 0 octet(s)", no_maildir.c_str()},
        {"carol", "s3cret ", "-ERR login incorrect", "[127.0.0.1] login incorrect for [carol]"},
        {"carol", "S3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [carol]"},
        {"dave", "two  words", "-ERR login incorrect", "[127.0.0.1] login incorrect for [dave]"},
        {"dave", "two words ", "-ERR login incorrect", "[127.0.0.1] login incorrect for [dave]"},
        {"carol ", "s3cret", "-ERR login incorrect", "[127.0.0.1] user unknown: [carol ]"},
        {"Carol", "s3cret", "-ERR login incorrect", "[127.0.0.1] user unknown: [Carol]"},
        // Not "nobody": the C library's systemd module makes that account up.
        {"nosuchuser", "s3cret", "-ERR login incorrect", "[127.0.0.1] user unknown: [nosuchuser]"},
        {"gina", "s3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [gina]"},
        {"hank", "s3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [hank]"},
        {"ivan", "s3cret", "-ERR login incorrect", "[127.0.0.1] login incorrect for [ivan]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        Session session(options(Identity::FAKED, {"-d"}));
        EXPECT_EQ(log_in(session, c.user, c.password), std::string(c.reply) + "\r\n");
        bool refused = !std::string_view(c.reply).starts_with("+OK");
        if (!refused) {
            session.send("STAT\r\n");
            EXPECT_EQ(session.read_line().substr(0, 4), "+OK ");
            session.close_input();
        } else {
            EXPECT_EQ(session.read_all(), "");  // the connection ends, nothing more said
        }
        EXPECT_EQ(session.wait_exit(), 0);
        std::vector<std::string> info{"connection from 127.0.0.1"};
        if (!refused)
            info.push_back("[127.0.0.1][" + std::string(c.user) + "] logged in");
        if (c.log_line != nullptr)
            info.push_back(c.log_line);
        EXPECT_EQ(session.syslog_texts(LOG_INFO), info);
        expect_delay(session, refused);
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

// Every reply of USER and PASS that leaves the session going, with what it charges, in
// each state: a session of its own for each line, after free lines that make the state.
TEST_F(Login, RefusalsLeaveTheSessionAndChargeAsTheirTable) {
    add_account("carol", "x", make_hash("$y$", "s3cret"), home_with_mail("carol"));
    add_account("dave", make_hash("$6$", "other"), std::nullopt, root / "carol");
    TempDir preauth_maildir;
    make_maildir(preauth_maildir.path());
    enum class Start { GREETED, NAMED, LOGGED_IN, PRE_AUTHENTICATED };
    struct Case {
        Start start;
        const char* line;
        std::string replies;  // to line, each ended by CR LF
        int charged;
    };
    const std::string carol = report(2, 12) + "\r\n";
    const Case cases[] = {
        {Start::GREETED, "PASS s3cret", "-ERR user first\r\n", 1},
        {Start::GREETED, "USER", "-ERR argument expected\r\n", 0},
        {Start::GREETED, "USER   ", "-ERR argument expected\r\n", 0},
        {Start::GREETED, "USER carol", "+OK\r\n", 0},
        {Start::NAMED, "PASS", "-ERR argument expected\r\n", 1},
        {Start::NAMED, "PASS   ", "-ERR argument expected\r\n", 1},
        {Start::NAMED, "PASS s3cret", carol, 0},
        // A second name is refused; the first stays in force, and a later PASS may use it.
        {Start::NAMED, "USER dave\r\nPASS s3cret", "-ERR user already specified\r\n" + carol, 1},
        {Start::NAMED, "PASS\r\nPASS s3cret", "-ERR argument expected\r\n" + carol, 1},
        {Start::LOGGED_IN, "PASS s3cret", "-ERR already authenticated\r\n", 1},
        {Start::LOGGED_IN, "USER dave", "-ERR user already specified\r\n", 1},
        {Start::PRE_AUTHENTICATED, "PASS s3cret", "-ERR already authenticated\r\n", 1},
        {Start::PRE_AUTHENTICATED, "USER bob", "-ERR user already specified\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.start)) + ": " + c.line);
        bool preauth = c.start == Start::PRE_AUTHENTICATED;
        Session session(preauth ? preauth_options(preauth_maildir.path()) : options());
        EXPECT_EQ(session.read_line(), preauth ? report(0, 0) + "\r\n" : GREETING);
        Exchange before;
        if (c.start == Start::NAMED || c.start == Start::LOGGED_IN)
            before.push_back({"USER carol", "+OK"});
        if (c.start == Start::LOGGED_IN)
            before.push_back({"PASS s3cret", report(2, 12)});
        converse(session, before);
        std::string replies;
        EXPECT_EQ(charges(session, c.line, &replies), c.charged);
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(session.wait_exit(), 0);
    }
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
    // Not logged in: "logged in" comes only once the home is entered.
    EXPECT_EQ(session.syslog_texts(LOG_INFO),
              std::vector<std::string>{"connection from 127.0.0.1"});
}

// A Maildir that the login finds but cannot read is served as empty, and the log names
// it by its absolute path, the home's: one that is a file (an mbox under the Maildir's
// name), one closed to its user, one whose new/ is closed. The user's own permissions
// count: the change of identity is real when the tests run as root.
TEST_F(Login, NamesAMaildirThatCannotBeReadByItsAbsolutePath) {
    struct Case {
        const char* user;
        const char* closed;  // inside the home, made mode 0; nullptr: the Maildir a file
        int messages;
        const char* logged;  // after "unable to read directory <home>"
    };
    const Case cases[] = {
        {"erin", nullptr, 0, "/Maildir: Not a directory"},
        {"fred", "/Maildir", 0, "/Maildir: Permission denied"},
        {"gail", "/Maildir/new", 1, "/Maildir/new: Permission denied"},
    };
    bool real = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        std::string home = home_with_mail(c.user);
        uid_t id = add_account(c.user, "x", make_hash("$y$", "s3cret"), home);
        if (c.closed == nullptr) {
            std::filesystem::remove_all(home + "/Maildir");
            write_file(home + "/Maildir", "From someone Thu Jan  1 00:00:00 1970\n\nmbox\n");
        }
        if (real) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
                ASSERT_EQ(lchown(entry.path().c_str(), id, id), 0) << entry.path();
            ASSERT_EQ(chown(home.c_str(), id, id), 0);
        }
        if (c.closed != nullptr) {
            ASSERT_EQ(chmod((home + c.closed).c_str(), 0), 0);
        }
        Session session(options(real ? Identity::REAL : Identity::FAKED));
        const std::string reported = report(c.messages, 6L * c.messages) + "\r\n";
        EXPECT_EQ(log_in(session, c.user, "s3cret"), reported);
        session.send("QUIT\r\n");
        EXPECT_EQ(session.read_line(), reported);
        EXPECT_EQ(session.wait_exit(), 0);
        if (c.closed != nullptr)
            chmod((home + c.closed).c_str(), 0755);
        EXPECT_EQ(session.syslog_texts(LOG_ERR),
                  std::vector<std::string>{"[127.0.0.1][" + std::string(c.user) +
                                           "] unable to read directory " + home + c.logged});
    }
}

// A user name goes to the log with every byte outside printable ASCII as "\xHH", so that
// a line stays one line of text; the account database is asked for the name as sent, and
// the login takes on that account's identity.
TEST_F(Login, LogsTheUserNameEscapedAndLooksItUpAsSent) {
    add_account("jos\xc3\xa9", "x", make_hash("$y$", "s3cret"), home_with_mail("jose"));
    struct Case {
        std::string user;
        const char* password;
        std::string reply;
        const char* logged;  // the line at LOG_INFO after the connection's
    };
    const Case cases[] = {
        {"jos\xc3\xa9", "s3cret", report(2, 12), "[127.0.0.1][jos\\xc3\\xa9] logged in"},
        {"jos\xc3\xa9", "wrong", "-ERR login incorrect",
         "[127.0.0.1] login incorrect for [jos\\xc3\\xa9]"},
        {"a\x1b[31mred\rinjected", "s3cret", "-ERR login incorrect",
         "[127.0.0.1] user unknown: [a\\x1b[31mred\\x0dinjected]"},
        {"tab\there\x7f", "s3cret", "-ERR login incorrect",
         "[127.0.0.1] user unknown: [tab\\x09here\\x7f]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Session session(options());
        EXPECT_EQ(log_in(session, c.user, c.password), c.reply + "\r\n");
        session.close_input();
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(session.syslog_texts(LOG_INFO),
                  (std::vector<std::string>{"connection from 127.0.0.1", c.logged}));
    }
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
    // The server's own failure: no line that a ban filter takes for a guessed password.
    EXPECT_EQ(session.syslog_texts(LOG_INFO),
              std::vector<std::string>{"connection from 127.0.0.1"});
    expect_delay(session, true);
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
    // Start-up has said that no login can succeed. nss_wrapper's initgroups overwrites the
    // errno of its failed setgroups, so only the line's own part is fixed here.
    std::vector<std::string> errors = session.syslog_texts(LOG_ERR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], not_root_line(unprivileged));
    EXPECT_EQ(errors[1].rfind("[127.0.0.1][carol] unable to set privileges: ", 0), 0u)
        << errors[1];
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

// The time-out from the greeting bounds the login only: a client that PASS has logged in
// gets the whole time-out for each read, however long ago the greeting was.
TEST_F(Login, LoggedInSessionOutlastsTheLoginTimeOut) {
    add_account("carol", "x", make_hash("$y$", "s3cret"), home_with_mail("carol"));
    Session session(options(Identity::FAKED, {"-t", "2"}));
    EXPECT_EQ(log_in(session, "carol", "s3cret"), report(2, 12) + "\r\n");
    for (int i = 0; i < 2; ++i) {  // the second 2.4 s after the greeting
        usleep(1'200'000);
        session.send("STAT\r\n");
        EXPECT_EQ(session.read_line(), "+OK 2 12\r\n");
    }
    session.send("QUIT\r\n");
    EXPECT_EQ(session.read_line(), report(2, 12) + "\r\n");
    EXPECT_EQ(session.wait_exit(), 0);
}

}  // namespace

namespace {

// Every refusal pays for one crypt, of the method and cost a real account has where the
// account has none of its own, so that its CPU use tells no one which accounts exist; and
// every one answers a fixed delay after its line, so that neither does the time, whatever
// the method of the account's hash.
TEST_F(Login, EveryRefusalPaysForTheSameCryptAndAnswersAtTheSameTime) {
    std::string yescrypt = make_hash("$y$", "s3cret");
    std::string real = method_and_cost(yescrypt);
    ASSERT_EQ(real.rfind("$y$", 0), 0u) << real;
    std::string sha512 = make_hash("$6$", "s3cret");
    std::string md5 = make_hash("$1$", "s3cret");
    add_account("carol", "x", yescrypt, home_with_mail("carol"));
    add_account("sam", "x", sha512, root / "carol");
    add_account("mona", "x", md5, root / "carol");
    add_account("ivan", "x", "*", root / "carol");
    add_account("gina", "x", "!" + yescrypt, root / "carol");
    add_account("hank", "x", "", root / "carol");
    add_account("dave", "x", std::nullopt, root / "carol");  // "x" but no shadow entry

    struct Case {
        const char* user;
        const char* password;
        std::vector<std::string> settings;  // each crypt call's method and cost
        const char* log_line;               // at LOG_INFO after the connection's
        const char* crypt_ms = nullptr;     // what each crypt call takes more
    };
    const Case cases[] = {
        {"carol", "wrong", {real}, "[127.0.0.1] login incorrect for [carol]"},
        // The delay counts from the line, not from the check: a slower hash adds nothing.
        {"carol", "wrong", {real}, "[127.0.0.1] login incorrect for [carol]", "600"},
        {"sam", "wrong", {method_and_cost(sha512)}, "[127.0.0.1] login incorrect for [sam]"},
        {"mona", "wrong", {method_and_cost(md5)}, "[127.0.0.1] login incorrect for [mona]"},
        {"nosuchuser", "s3cret", {real}, "[127.0.0.1] user unknown: [nosuchuser]"},
        {"ivan", "s3cret", {real}, "[127.0.0.1] login incorrect for [ivan]"},
        {"gina", "s3cret", {real}, "[127.0.0.1] login incorrect for [gina]"},
        {"hank", "", {real}, "[127.0.0.1] login incorrect for [hank]"},
        // libcrypt refuses "x" as a setting at no cost; the default setting follows.
        {"dave", "x", {"x", real}, "[127.0.0.1] login incorrect for [dave]"},
    };
    for (const Case& c : cases) {
        std::string name = std::string(c.user) + (c.crypt_ms != nullptr ? " slowed" : "");
        SCOPED_TRACE(name);
        std::string crypt_log = root / (name + ".crypt");
        Options shimmed = options();
        shimmed.env["LD_LIBRARY_PATH"] = crypt_shim_directory();
        shimmed.env["ZODERAZA_CRYPT_LOG"] = crypt_log;
        if (c.crypt_ms != nullptr)
            shimmed.env["ZODERAZA_CRYPT_MS"] = c.crypt_ms;
        Session session(shimmed);
        std::string password = *c.password != '\0' ? c.password : "any";
        EXPECT_EQ(log_in(session, c.user, password), "-ERR login incorrect\r\n");
        EXPECT_EQ(session.wait_exit(), 0);
        std::vector<std::string> settings;
        for (const std::string& setting : lines_of(read_file(crypt_log)))
            settings.push_back(method_and_cost(setting));
        EXPECT_EQ(settings, c.settings);
        EXPECT_EQ(last_of(session.syslog_texts(LOG_INFO)), c.log_line);
        expect_delay(session, true);
    }
}

// The sessions with the real delay: a refusal answers no sooner than a second after its
// PASS was sent, a login at once. A sleep that a signal cuts short is slept again to the
// same moment.
TEST_F(Login, OnlyARefusalWaitsOutTheDelay) {
    add_account("carol", "x", make_hash("$y$", "s3cret"), home_with_mail("carol"));
    struct Case {
        const char* password;
        const char* delay;  // the recorder's ZODERAZA_TEST_DELAY; nullptr: the real sleep
    };
    const Case cases[] = {{"wrong", nullptr}, {"s3cret", nullptr}, {"wrong", "interrupt"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.password) + (c.delay != nullptr ? " interrupted" : ""));
        bool refused = std::string(c.password) == "wrong";
        Options timed = options();
        if (c.delay == nullptr)
            timed.env.erase("ZODERAZA_TEST_DELAY");
        else
            timed.env["ZODERAZA_TEST_DELAY"] = c.delay;
        // A login answers at once: a machine busy with other work may make one slow, but
        // not each of three, while one that waited out the delay never answers in time.
        auto quickest = std::chrono::steady_clock::duration::max();
        for (int attempt = 0; attempt < (refused ? 1 : 3) && quickest >= 500ms; ++attempt) {
            Session session(timed);
            std::string reply = log_in(session, "carol", c.password);
            quickest = std::min(quickest, std::chrono::steady_clock::now() - pass_sent);
            EXPECT_EQ(reply, refused ? "-ERR login incorrect\r\n"
                                     : "+OK maildir: 2 message(s) 12 octet(s)\r\n");
            session.close_input();
            EXPECT_EQ(session.wait_exit(), 0);
            std::vector<std::string> deadlines = session.record_texts("sleep");
            if (c.delay == nullptr) {
                EXPECT_EQ(deadlines.size(), refused ? 1u : 0u);
            } else {
                ASSERT_EQ(deadlines.size(), 2u);
                EXPECT_EQ(deadlines[0], deadlines[1]);
            }
        }
        if (c.delay == nullptr) {
            if (refused)
                EXPECT_GE(quickest, 1s);
            else
                EXPECT_LT(quickest, 500ms);
        }
    }
}

// shadow(5): an expired account, or a password left unchanged past its inactive period,
// does not log in, and neither does uid 0 nor an account whose primary group is gid 0;
// the right password is answered as a wrong one.
TEST_F(Login, RefusesExpiredInactiveAndRootAccounts) {
    long today = static_cast<long>(std::time(nullptr) / 86400);
    auto day = [&](long offset) { return std::to_string(today + offset); };
    struct Case {
        const char* user;
        std::string ageing;   // the shadow fields after the hash
        const char* refusal;  // the LOG_INFO line; nullptr: logs in
        std::optional<uid_t> uid = std::nullopt;
        std::optional<gid_t> gid = std::nullopt;
    };
    const Case cases[] = {
        {"expired", day(-30) + ":0:99999:7::0:", "[127.0.0.1][expired] account expired"},
        {"today", day(-30) + ":0:99999:7::" + day(0) + ":", "[127.0.0.1][today] account expired"},
        {"tomorrow", day(-30) + ":0:99999:7::" + day(1) + ":", nullptr},
        {"inactive", day(-20) + ":0:10:7:5::", "[127.0.0.1][inactive] password inactive"},
        {"lastday", day(-15) + ":0:10:7:5::", nullptr},
        {"aged", day(-20) + ":0:10:7:::", nullptr},    // past its age, no inactive period
        {"forced", "0:0:10:7:5::", nullptr},           // a change due at the next login
        {"root2", day(-30) + ":0:99999:7:::", "[127.0.0.1][root2] login as uid 0 refused", 0},
        {"wheel", day(-30) + ":0:99999:7:::", "[127.0.0.1][wheel] login with gid 0 refused",
         std::nullopt, 0},
        {"toor", day(-30) + ":0:99999:7:::", "[127.0.0.1][toor] login as uid 0 refused", 0, 0},
    };
    std::string yescrypt = make_hash("$y$", "s3cret");
    for (const Case& c : cases)
        add_account(c.user, "x", yescrypt, home_with_mail(c.user), c.ageing, c.uid, c.gid);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Session session(options());
        std::string reply = log_in(session, c.user, "s3cret");
        if (c.refusal == nullptr) {
            EXPECT_EQ(reply, "+OK maildir: 2 message(s) 12 octet(s)\r\n");
            session.close_input();
        } else {
            EXPECT_EQ(reply, "-ERR login incorrect\r\n");
        }
        EXPECT_EQ(session.wait_exit(), 0);
        EXPECT_EQ(last_of(session.syslog_texts(LOG_INFO)),
                  c.refusal != nullptr ? c.refusal
                                       : "[127.0.0.1][" + std::string(c.user) + "] logged in");
        expect_delay(session, c.refusal != nullptr);
    }
    // A wrong password for an expired account is only a wrong password.
    Session wrong(options());
    EXPECT_EQ(log_in(wrong, "expired", "other"), "-ERR login incorrect\r\n");
    EXPECT_EQ(wrong.wait_exit(), 0);
    EXPECT_EQ(last_of(wrong.syslog_texts(LOG_INFO)), "[127.0.0.1] login incorrect for [expired]");
}

// A server that may not read the shadow database says so, and why, beside the refusal:
// through the test database made unreadable, and through the system's own.
TEST_F(Login, SaysWhenTheShadowEntryCannotBeRead) {
    uid_t id = add_account("carol", "x", make_hash("$y$", "s3cret"), home_with_mail("carol"));
    chmod(shadow_file().c_str(), 0);
    const passwd* system_account = getpwnam("daemon");
    ASSERT_NE(system_account, nullptr);
    ASSERT_STREQ(system_account->pw_passwd, "x");
    uid_t nobody = unused_id(60000);

    struct Case {
        const char* user;
        bool test_database;
        uid_t run_as;
    };
    const Case cases[] = {{"carol", true, id}, {"daemon", false, nobody}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Options unprivileged = c.test_database ? options(Identity::REAL) : Options{};
        unprivileged.env["ZODERAZA_TEST_DELAY"] = "none";
        unprivileged.env["ZODERAZA_RECORD_READS"] = "1";
        if (geteuid() == 0)
            unprivileged.run_as = Options::Identity{c.run_as, c.run_as};
        Session session(unprivileged);
        EXPECT_EQ(log_in(session, c.user, "s3cret"), "-ERR login incorrect\r\n");
        EXPECT_EQ(session.wait_exit(), 0);
        std::string user = c.user;
        const std::string shadow_line =
            "[127.0.0.1][" + user + "] cannot read the shadow entry: Permission denied";
        EXPECT_EQ(session.syslog_texts(LOG_ERR),
                  (std::vector<std::string>{not_root_line(unprivileged), shadow_line}));
        // The server's own failure: no line that a ban filter takes for a guessed password.
        EXPECT_EQ(session.syslog_texts(LOG_INFO),
                  std::vector<std::string>{"connection from 127.0.0.1"});
        // Start-up's warning comes once, after the connection line it is about.
        EXPECT_EQ(session.syslog_texts(),
                  (std::vector<std::string>{"connection from 127.0.0.1",
                                            not_root_line(unprivileged), shadow_line}));
        expect_delay(session, true);
    }
}

// No copy of a password outlives the PASS line that carried it, whatever the reply:
// neither in the input buffer nor in the LineBuffer. Commands sent ahead still arrive. Each
// password is looked for by its last 80 bytes: the next line read overwrites the buffers'
// starts, and no register saved on the stack holds as many.
TEST_F(Login, ForgetsThePasswordAfterEveryPassLine) {
    auto password = [](char first) {
        std::string text;
        for (int i = 0; i < 100; ++i)
            text += static_cast<char>(first + i % 23);
        return text;
    };
    auto tail = [](const std::string& text) { return text.substr(text.size() - 80); };
    std::string right = password('a');
    std::string unasked = password('A');
    std::string preauth = password('0');
    std::string long_secret = "long-" + std::string(1500, 'q') + "-tail";
    add_account("carol", "x", make_hash("$y$", right.c_str()), home_with_mail("carol"));
    TempDir maildir;
    make_maildir(maildir.path());

    struct Case {
        const char* name;
        bool preauth;
        std::string lines;                 // sent at once: the PASS line, then one more
        std::vector<std::string> replies;  // to those lines
        std::vector<std::string> secrets;  // what must be gone from memory afterwards
    };
    const Case cases[] = {
        {"no user", false, "PASS " + unasked + "\r\nNOOP\r\n",
         {"-ERR user first", "+OK"}, {tail(unasked)}},
        {"a line longer than the buffer", false, "PASS " + long_secret + "\r\nNOOP\r\n",
         {"-ERR user first", "-ERR command not recognized", "+OK"},
         {std::string(80, 'q'), tail(long_secret)}},
        {"pre-authenticated", true, "PASS " + preauth + "\r\nNOOP\r\n",
         {"-ERR already authenticated", "+OK maildir: 0 message(s) 0 octet(s)"},
         {tail(preauth)}},
        {"logged in", false, "USER carol\r\nPASS " + right + "\r\nSTAT\r\n",
         {"+OK", "+OK maildir: 2 message(s) 12 octet(s)", "+OK 2 12"}, {tail(right)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session(c.preauth ? preauth_options(maildir.path()) : options());
        EXPECT_EQ(session.read_line(),
                  c.preauth ? "+OK maildir: 0 message(s) 0 octet(s)\r\n" : GREETING);
        session.send(c.lines);
        // The reply to the line after PASS shows that the PASS line's handling is over.
        for (const std::string& reply : c.replies)
            EXPECT_EQ(session.read_line(), reply + "\r\n");
        for (const std::string& secret : c.secrets)
            EXPECT_FALSE(memory_holds(session.pid(), secret)) << secret;
        session.close_input();
        EXPECT_EQ(session.wait_exit(), 0);
    }
}

// Accounts with a hash of each method libcrypt offers for logins, one of them in passwd
// (no shadow entry), all for the password given; returns every hash.
std::vector<std::string> Login::add_accounts_of_every_method(const std::string& password) {
    std::vector<std::string> hashes;
    const std::pair<const char*, const char*> accounts[] = {
        {"carol", "$y$"}, {"sam", "$6$"}, {"mona", "$1$"}, {"gus", "$2b$"}, {"dave", "$5$"}};
    for (const auto& [name, method] : accounts) {
        // bcrypt at its lowest cost: its default takes a quarter of a second each time.
        hashes.push_back(make_hash(method, password.c_str(), method[1] == '2' ? 4 : 0));
        bool in_passwd = std::string(name) == "dave";
        add_account(name, in_passwd ? hashes.back() : "x",
                    in_passwd ? std::nullopt : std::optional<std::string>(hashes.back()),
                    home_with_mail(name));
    }
    return hashes;
}

// The order of the wipes: by the time the identity starts to change, neither the right
// password nor any hash is left anywhere in the process, not even by a piece (the
// LineBuffer, the entries, the crypt work area, freed buffers of the account files, the
// dead stack below the check, where MD5's hashing leaves a run of the password). The
// user's name, which is still there, shows that the probe finds what is there.
TEST_F(Login, WipesThePasswordAndEveryHashBeforeTheIdentityChanges) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the probe runs where the C library reads the accounts, bound as root";
    const std::string password = "Right-" + std::to_string(getpid()) + " horse battery staple";
    std::vector<std::string> hashes = add_accounts_of_every_method(password);
    for (const char* user : {"carol", "sam", "mona", "gus", "dave"}) {
        SCOPED_TRACE(user);
        std::string secrets = hex(password);
        for (const std::string& hash : hashes)
            secrets += "," + hex(hash);
        Options probed = scanned_options();
        probed.env["ZODERAZA_TEST_SECRETS"] = secrets + "," + hex(user);
        Session session(probed);
        EXPECT_EQ(log_in(session, user, password), "+OK maildir: 2 message(s) 12 octet(s)\r\n");
        session.close_input();
        EXPECT_EQ(session.wait_exit(), 0);
        std::vector<std::string> probes = session.record_texts("initgroups");
        EXPECT_EQ(probes, std::vector<std::string>{"1 of " + std::to_string(hashes.size() + 2) +
                                                   " found"});
    }
}

// Neither the live process nor a core of it holds any account's hash or the password
// sent, nor any piece of them: after a login, and after a refusal while its reply waits
// out the delay (held there for the look). A core holds the registers too. dave's hash
// stands in the passwd entry itself, with no shadow entry: the C library's own files
// module (nss_wrapper would keep every hash in a copy of its own) puts that entry in the
// buffer that PASS wipes.
TEST_F(Login, LeavesNoHashNorPasswordInMemoryOrACore) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the C library reads the accounts where they are bound as root";
    if (std::system("command -v gdb >/dev/null") != 0)
        GTEST_SKIP() << "gdb is not installed (Debian package gdb): no core to look into";
    const std::string password = "Secret-" + std::to_string(getpid()) + " correct horse";
    const std::string wrong = "Wrong-" + std::to_string(getpid()) + " battery staple";
    std::vector<std::string> hashes = add_accounts_of_every_method(password);
    ASSERT_EQ(read_file(shadow_file()).find("dave:"), std::string::npos);
    struct Case {
        const char* user;
        std::string sent;
        bool refused;
    };
    const Case cases[] = {
        {"carol", password, false}, {"sam", password, false}, {"dave", password, false},
        {"carol", wrong, true},     {"mona", wrong, true},    {"dave", wrong, true},
        {"nosuchuser", wrong, true},
    };
    TempDir cores;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user) + (c.refused ? " refused" : " logged in"));
        Options held = scanned_options();
        held.env["ZODERAZA_TEST_DELAY"] = "hold";
        Session session(held);
        if (c.refused) {  // no reply comes while the delay is held
            EXPECT_EQ(session.read_line(), GREETING);
            session.send("USER " + std::string(c.user) + "\r\nPASS " + c.sent + "\r\n");
            EXPECT_EQ(session.read_line(), "+OK\r\n");
        } else {
            EXPECT_EQ(log_in(session, c.user, c.sent), report(2, 12) + "\r\n");
        }
        auto deadline = std::chrono::steady_clock::now() + 5s;
        auto waiting = [&] { return !session.record_texts("sleep").empty(); };
        while (c.refused && !waiting() && std::chrono::steady_clock::now() < deadline)
            usleep(2000);
        ASSERT_EQ(waiting(), c.refused);
        std::vector<std::string> secrets = hashes;
        secrets.push_back(c.sent);
        EXPECT_EQ(pieces_found(writable_memory(session.pid()), secrets),
                  std::set<std::string>{});
#ifndef __SANITIZE_ADDRESS__
        std::string core = core_of(session.pid(), cores);
        ASSERT_FALSE(core.empty()) << "gcore wrote no core";
        EXPECT_EQ(pieces_found({core}, secrets), std::set<std::string>{});
#endif
    }
}

// A SIGQUIT while the password is being checked, where cores are written, leaves none:
// the process is not dumpable.
TEST_F(Login, LeavesNoCoreWhenKilledDuringTheLogin) {
    std::string slow = make_hash("$y$", "s3cret", 10);  // half a second to check
    add_account("carol", "x", slow, home_with_mail("carol"));
    TempDir start;
    Options options_with_cores = options();
    options_with_cores.cwd = start.path();
    Session session(options_with_cores);
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_CORE, &unlimited, nullptr), 0);
    EXPECT_EQ(session.read_line(), GREETING);
    session.send("USER carol\r\nPASS s3cret\r\n");
    EXPECT_EQ(session.read_line(), "+OK\r\n");
    usleep(100000);
    kill(session.pid(), SIGQUIT);
    EXPECT_EQ(session.wait_exit(), 128 + SIGQUIT);
    EXPECT_FALSE(session.dumped_core());
    EXPECT_EQ(list_dir(start.path()), std::vector<std::string>{});
}

}  // namespace
