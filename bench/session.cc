// Benchmark sessions: starting a program on a loopback socket and talking to it.
// The client reads in large blocks and compares with memcmp, so it stays off the path.
#include "session.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <utility>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "zoderaza_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::size_t READ_BLOCK = 1 << 20;

// One listener for the whole run; each program gets a connection of its own.
int listener_socket(sockaddr_in& address) {
    static int listener = -1;
    static sockaddr_in bound{};
    if (listener < 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bound.sin_family = AF_INET;
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof bound;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) ||
            listen(listener, 4) ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length))
            die("loopback listener");
    }
    address = bound;
    return listener;
}

void send_all(int fd, const std::string& text) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("sending a request");
}

// Reads exactly expected.size() bytes and compares them as they come.
bool expect(int fd, const std::string& expected, std::vector<char>& block) {
    std::size_t done = 0;
    bool same = true;
    while (done < expected.size()) {
        std::size_t want = std::min(block.size(), expected.size() - done);
        ssize_t got = read(fd, block.data(), want);
        if (got <= 0)
            return false;
        same = same && std::memcmp(block.data(), expected.data() + done, got) == 0;
        done += static_cast<std::size_t>(got);
    }
    return same;
}

bool ends_with(const std::string& text, const char* tail) {
    std::size_t length = std::strlen(tail);
    return text.size() >= length && text.compare(text.size() - length, length, tail) == 0;
}

// Reads a reply to its end: one line, or a multi-line reply up to its dot line. The
// client never sends ahead, so nothing follows the reply.
bool read_reply(int fd, bool multiline, std::string& reply, std::vector<char>& block) {
    reply.clear();
    for (;;) {
        bool line_done = ends_with(reply, "\r\n");
        if (line_done && !multiline)
            return true;
        if (line_done && multiline &&
            (reply.compare(0, 4, "-ERR") == 0 || ends_with(reply, "\r\n.\r\n")))
            return true;
        ssize_t got = read(fd, block.data(), block.size());
        if (got <= 0)
            return false;
        reply.append(block.data(), static_cast<std::size_t>(got));
    }
}

// The two ends of a loopback TCP connection: the client's, then the program's.
std::pair<int, int> loopback_connection() {
    sockaddr_in address;
    int listener = listener_socket(address);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address))
        die("connect");
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0)
        die("accept");
    // The server turns Nagle's algorithm off on its socket; the floors get the same.
    int on = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {client, server};
}

bool unix_socket_pairs = false;

}  // namespace

void use_unix_socket_pairs() {
    unix_socket_pairs = true;
}

int start_program(const std::vector<std::string>& argv, int& pid,
                  const std::vector<std::string>& environment) {
    // Programs started from several threads at once: each accepts its own connection.
    static std::mutex starting;
    std::lock_guard<std::mutex> held(starting);
    int pair[2];
    if (unix_socket_pairs && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        die("socketpair");
    auto [client, server] = unix_socket_pairs ? std::pair(pair[0], pair[1])
                                              : loopback_connection();
    // A reply that never ends ends the run instead of hanging it; a slow scan of a
    // million messages still fits.
    timeval limit{600, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, server, 0);
    posix_spawn_file_actions_adddup2(&actions, server, 1);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : environment)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t child;
    if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        die("spawning " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    close(server);
    pid = child;
    return client;
}

bool reap(int pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        die("waitpid");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long peak_memory_kb(int pid) {
    // VmHWM belongs to the program's own address space; the rusage of its exit would
    // also count the benchmark's, which the program shared until exec.
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (file == nullptr)
        return 0;
    char line[256];
    long peak = 0;
    while (std::fgets(line, sizeof line, file) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1)
            break;
    std::fclose(file);
    return peak;
}

Run run_script(const std::vector<std::string>& argv, const Script& script,
               const std::vector<std::string>& environment) {
    thread_local std::vector<char> block(READ_BLOCK);
    Run run;
    double start = now();
    int pid;
    int fd = start_program(argv, pid, environment);
    run.ok = expect(fd, script.greeting.response, block);
    run.greeting = now() - start;
    for (const Step& step : script.steps) {
        if (!run.ok)
            break;
        // Before the last request (QUIT) the program waits, its work done. Reading its
        // status is the benchmark's own work and stays out of the time.
        if (&step == &script.steps.back()) {
            double asked = now();
            run.peak_kb = peak_memory_kb(pid);
            start += now() - asked;
        }
        double sent = now();
        send_all(fd, step.request);
        run.ok = expect(fd, step.response, block);
        run.steps.push_back(now() - sent);
    }
    close(fd);
    run.ok = reap(pid) && run.ok;
    run.total = now() - start;
    return run;
}

bool capture_script(const std::vector<std::string>& argv, Script& script,
                    const std::vector<std::string>& environment) {
    thread_local std::vector<char> block(READ_BLOCK);
    int pid;
    int fd = start_program(argv, pid, environment);
    bool ok = read_reply(fd, false, script.greeting.response, block);
    for (Step& step : script.steps) {
        if (!ok)
            break;
        send_all(fd, step.request);
        ok = read_reply(fd, step.multiline, step.response, block);
    }
    close(fd);
    return reap(pid) && ok;
}

Run run_line_program(const std::vector<std::string>& argv) {
    thread_local std::vector<char> block(4096);
    Run run;
    double start = now();
    int pid;
    int fd = start_program(argv, pid);
    std::string line;
    run.ok = read_reply(fd, false, line, block);
    run.greeting = now() - start;
    close(fd);
    run.ok = reap(pid) && run.ok;
    run.total = now() - start;
    return run;
}

void write_replay(const Script& script, const std::string& path) {
    std::vector<std::uint32_t> header;
    std::vector<const Step*> order{&script.greeting};
    for (const Step& step : script.steps)
        order.push_back(&step);
    header.push_back(static_cast<std::uint32_t>(order.size()));
    for (const Step* step : order) {
        header.push_back(static_cast<std::uint32_t>(step->writes.size()));
        header.push_back(step->held_from);
        header.insert(header.end(), step->writes.begin(), step->writes.end());
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        die("creating " + path);
    bool ok = std::fwrite(header.data(), 4, header.size(), file) == header.size();
    for (const Step* step : order)
        ok = ok && std::fwrite(step->response.data(), 1, step->response.size(), file) ==
                       step->response.size();
    if (std::fclose(file) != 0 || !ok)
        die("writing " + path);
}

}  // namespace bench
