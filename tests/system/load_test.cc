// Load: 200 concurrent sessions through tcpserver on loopback, each logging in to an account
// of its own and then draining or reading its mailbox. Every message must be accounted for.
// Prints sessions per second and the peak memory of one server process.
//
// tcpserver starts this same program with --serve for each connection; it runs the server
// and records how it ended and its peak memory (ru_maxrss), which only its parent can see.
#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

extern char** environ;

namespace {

constexpr int SESSIONS = 200;
constexpr const char* PASSWORD = "load test password";

// --serve STATS SERVER ARGS...: runs the server with the preloads of ZODERAZA_LOAD_PRELOAD
// and appends "<exit status> <peak kB>" to STATS.
int serve(int argc, char** argv) {
    if (argc < 4)
        return 2;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e)
        env_strings.push_back(*e);
    if (const char* preload = std::getenv("ZODERAZA_LOAD_PRELOAD"))
        env_strings.push_back(std::string("LD_PRELOAD=") + preload);
    std::vector<char*> envp;
    for (std::string& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execve(argv[3], argv + 3, envp.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 1;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string line = std::to_string(code) + " " + std::to_string(usage.ru_maxrss) + "\n";
    int fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd >= 0) {
        (void)write(fd, line.data(), line.size());
        close(fd);
    }
    return code;
}

// Under load a reply may take long: every read of a client waits up to this.
constexpr auto REPLY_LIMIT = 30s;

// A multi-line reply's lines after its "+OK" line, dot-stuffing undone, each ended by
// LF; empty optional when the reply is cut off.
std::optional<std::string> message_of(const std::string& reply) {
    if (!reply.starts_with("+OK\r\n") || !reply.ends_with("\r\n.\r\n"))
        return std::nullopt;
    std::string text;
    for (std::size_t at = reply.find("\r\n") + 2; at + 3 < reply.size();) {
        std::size_t end = reply.find("\r\n", at);
        std::size_t start = at + (reply[at] == '.' ? 1 : 0);
        text += reply.substr(start, end - start) + "\n";
        at = end + 2;
    }
    return text;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// The messages of every mailbox: three in new/, two in cur/, one of them large and one
// with CR LF line ends and lines that begin with a dot.
struct Message {
    std::string name;  // within the Maildir
    std::string content;
};

std::vector<Message> mailbox_messages(int user) {
    std::string tag = "user " + std::to_string(user);
    std::string large = "Subject: large for " + tag + "\n\n";
    while (large.size() < 120000)
        large += "a line of the large message of " + tag + "\n";
    return {
        {"new/1001.a", "Subject: hello " + tag + "\n\nfirst\n"},
        {"new/1002.b", large},
        {"cur/1003.c:2,S", "Subject: dots\r\n\r\n.\r\n..two\r\n.three\r\n"},
        {"new/1004.d", "Subject: last line open\n\nno line end for " + tag},
        {"cur/1005.e:2,", std::string(2000, 'x') + "\n"},
    };
}

// What RETR gives back once its line ends and dot-stuffing are undone.
std::string as_sent(const std::string& content) {
    std::string text;
    for (char c : content) {
        if (c != '\r')
            text += c;
    }
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text;
}

std::string user_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "user%03d", i);
    return name;
}

class Load : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/tcpserver", X_OK) != 0)
            GTEST_SKIP() << "tcpserver (ucspi-tcp) is not installed";
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        ASSERT_NE(crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt), nullptr);
        crypt_data work{};
        std::string hash = crypt_r(PASSWORD, salt, &work);
        std::ofstream passwd(root / "passwd"), group(root / "group"), shadow(root / "shadow");
        for (int i = 0; i < SESSIONS; ++i) {
            std::string name = user_name(i), id = std::to_string(47000 + i);
            std::string home = root / ("home/" + name);
            passwd << name << ":x:" << id << ":" << id << "::" << home << ":/bin/sh\n";
            group << name << ":x:" << id << ":\n";
            shadow << name << ":" << hash << ":19000:0:99999:7:::\n";
            make_maildir(home + "/Maildir");
            std::vector<Message> messages = mailbox_messages(i);
            for (std::size_t n = 0; n < messages.size(); ++n)
                write_file(home + "/Maildir/" + messages[n].name, messages[n].content,
                           static_cast<time_t>(1001 + n));
        }
    }

    void TearDown() override {
        if (tcpserver > 0) {
            kill(tcpserver, SIGTERM);
            waitpid(tcpserver, nullptr, 0);
        }
    }

    void start_tcpserver(int port, const char* self) {
        std::string preload = std::string(nss_wrapper_library()) + ":" + uid_wrapper_library() +
                              ":" + recorder_library();
        std::vector<std::string> env_strings = {
            "PATH=/usr/bin:/bin",
            "ZODERAZA_LOAD_PRELOAD=" + preload,
            "ZODERAZA_TEST_LOG=" + root / "log",
            "NSS_WRAPPER_PASSWD=" + root / "passwd",
            "NSS_WRAPPER_GROUP=" + root / "group",
            "NSS_WRAPPER_SHADOW=" + root / "shadow",
            "NSS_WRAPPER_DISABLE_DEEPBIND=1",
            "UID_WRAPPER=1",
            "UID_WRAPPER_ROOT=1",
            "UID_WRAPPER_DISABLE_DEEPBIND=1",
        };
        if (const char* options = std::getenv("ASAN_OPTIONS"))
            env_strings.push_back(std::string("ASAN_OPTIONS=") + options);
        std::vector<std::string> arg_strings = {
            "tcpserver", "-q", "-R", "-H", "-l", "localhost", "-c", std::to_string(SESSIONS + 10),
            "-b", std::to_string(SESSIONS + 50), "127.0.0.1", std::to_string(port),
            self, "--serve", root / "stats", server_binary()};
        std::vector<char*> envp, argv;
        for (std::string& s : env_strings)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        for (std::string& s : arg_strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        tcpserver = fork();
        if (tcpserver == 0) {
            execve("/usr/bin/tcpserver", argv.data(), envp.data());
            _exit(127);
        }
        // Ready once it accepts; that probe is a session of its own, ended at once.
        for (int i = 0; i < 500; ++i) {
            Connection probe(port);
            if (probe.connected()) {
                probe.read_line(REPLY_LIMIT);
                probe.send("QUIT\r\n");
                probe.read_line(REPLY_LIMIT);
                return;
            }
            usleep(10000);
        }
        FAIL() << "tcpserver does not accept";
    }

    TempDir root;
    pid_t tcpserver = -1;
};

// One session: log in, wait until all are logged in, then drain (odd users) or read (even
// users) the mailbox. Returns what went wrong, or nothing.
std::string run_session(int port, int user, std::barrier<>& all_logged_in) {
    Connection client(port);
    std::string failure;
    auto expect = [&](const std::string& got, const std::string& wanted) {
        if (failure.empty() && got != wanted)
            failure = "got \"" + got + "\", wanted \"" + wanted + "\"";
    };
    // Each command is answered before the next is sent.
    auto ask = [&](const std::string& line, bool multiline = false) {
        client.send(line + "\r\n");
        return multiline ? client.read_multiline(REPLY_LIMIT) : client.read_line(REPLY_LIMIT);
    };
    std::vector<Message> messages = mailbox_messages(user);
    std::size_t bytes = 0;
    for (const Message& m : messages)
        bytes += m.content.size();
    if (!client.connected()) {
        failure = "connect failed";
    } else {
        expect(client.read_line(REPLY_LIMIT), GREETING);
        expect(ask("USER " + user_name(user)), "+OK\r\n");
        expect(ask(std::string("PASS ") + PASSWORD),
               "+OK maildir: 5 message(s) " + std::to_string(bytes) + " octet(s)\r\n");
    }
    all_logged_in.arrive_and_wait();
    if (!failure.empty())
        return failure;

    bool drain = user % 2;
    if (!drain) {
        expect(message_of(ask("UIDL", true)).value_or("<cut off>"),
               "1 1001.a\n2 1002.b\n3 1003.c\n4 1004.d\n5 1005.e\n");
        expect(message_of(ask("TOP 2 1", true)).value_or("<cut off>"),
               "Subject: large for user " + std::to_string(user) +
                   "\n\na line of the large message of user " + std::to_string(user) + "\n");
    }
    for (std::size_t n = 1; n <= messages.size(); ++n) {
        expect(message_of(ask("RETR " + std::to_string(n), true)).value_or("<cut off>"),
               as_sent(messages[n - 1].content));
        if (drain)
            expect(ask("DELE " + std::to_string(n)), "+OK\r\n");
    }
    expect(ask("QUIT"), drain ? "+OK maildir: 0 message(s) 0 octet(s)\r\n"
                              : "+OK maildir: 5 message(s) " + std::to_string(bytes) +
                                    " octet(s)\r\n");
    return failure;
}

TEST_F(Load, TwoHundredConcurrentSessions) {
    int port = free_port();
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    start_tcpserver(port, self);
    ASSERT_FALSE(HasFatalFailure());

    std::barrier all_logged_in(SESSIONS);
    std::vector<std::string> failures(SESSIONS);
    auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> clients;
        for (int i = 0; i < SESSIONS; ++i)
            clients.emplace_back([&, i] { failures[i] = run_session(port, i, all_logged_in); });
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int i = 0; i < SESSIONS; ++i)
        EXPECT_EQ(failures[i], "") << user_name(i);

    // tcpserver's children may still be on their way out after the last reply.
    std::vector<long> peaks;
    for (int wait = 0; wait < 500; ++wait) {
        std::istringstream stats(read_file(root / "stats"));
        peaks.clear();
        int status;
        long peak;
        bool all_zero = true;
        while (stats >> status >> peak) {
            peaks.push_back(peak);
            all_zero = all_zero && status == 0;
        }
        ASSERT_TRUE(all_zero) << read_file(root / "stats");
        if (peaks.size() >= SESSIONS + 1)
            break;
        usleep(10000);
    }
    ASSERT_EQ(peaks.size(), static_cast<std::size_t>(SESSIONS + 1));  // the probe's too

    // Each session's summary line, from the log that the server processes share.
    int drained = 0, read = 0;
    std::istringstream log(read_file(root / "log"));
    for (std::string line; std::getline(log, line);) {
        if (line.find("] client quit (0/0 msgs/bytes left, 5/") != std::string::npos)
            ++drained;
        if (line.find("] client quit (5/") != std::string::npos &&
            line.find(" msgs/bytes left, 0/0 deleted)") != std::string::npos)
            ++read;
    }
    EXPECT_EQ(drained, SESSIONS / 2);
    EXPECT_EQ(read, SESSIONS / 2);

    // Every message accounted for: drained mailboxes are empty; read ones hold all five
    // messages, moved into cur/ with ":2" where they came from new/.
    for (int i = 0; i < SESSIONS; ++i) {
        SCOPED_TRACE(user_name(i));
        std::string maildir = root / ("home/" + user_name(i) + "/Maildir");
        EXPECT_EQ(list_dir(maildir + "/new"), std::vector<std::string>{});
        if (i % 2) {
            EXPECT_EQ(list_dir(maildir + "/cur"), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(list_dir(maildir + "/cur"),
                  (std::vector<std::string>{"1001.a:2", "1002.b:2", "1003.c:2,S", "1004.d:2",
                                            "1005.e:2,"}));
        for (const Message& m : mailbox_messages(i)) {
            std::string name = m.name.substr(4);
            if (m.name.starts_with("new/"))
                name += ":2";
            EXPECT_EQ(read_file(maildir + "/cur/" + name), m.content) << name;
        }
    }

    std::sort(peaks.begin(), peaks.end());
    char figures[200];
    std::snprintf(figures, sizeof figures,
                  "load: %d sessions in %.2f s, %.0f sessions/s; peak memory of one server "
                  "process %ld kB (median %ld kB)",
                  SESSIONS, seconds, SESSIONS / seconds, peaks.back(), peaks[peaks.size() / 2]);
    std::printf("%s\n", figures);
    std::ofstream(std::string(LOAD_FIGURES)) << figures << "\n";
    RecordProperty("figures", figures);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0)
        return serve(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
