// The end-to-end harness: spawning the server, talking to it, reading its log.
#include "harness.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <gtest/gtest.h>

namespace harness {

// These paths are fixed by macros when the tests are compiled; nothing is looked up at run time.
const char* server_binary() { return ZODERAZA_BINARY; }
const char* proxy_binary() { return ZODERAZA_PROXY_BINARY; }
const char* recorder_library() { return ZODERAZA_RECORDER; }
const char* fault_library() { return ZODERAZA_FAULT_PRELOAD; }
const char* failing_malloc_library() { return ZODERAZA_FAILING_MALLOC; }
const char* nss_wrapper_library() { return ZODERAZA_NSS_WRAPPER; }
const char* uid_wrapper_library() { return ZODERAZA_UID_WRAPPER; }
const char* crypt_shim_directory() { return ZODERAZA_CRYPT_SHIM_DIR; }

namespace {

// Throws, so callers go on without a check after it. The message ends with errno's text, so it
// belongs right after the call that failed, before another call can overwrite errno.
void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A connected loopback pair: first the client end, then the server end. An IPv6 address
// (such as "::1" or "::ffff:127.0.0.1") connects over IPv6, else 127.0.0.1 over IPv4.
// A buffer size other than 0 bounds what the client's end receives ahead of its reads
// (set before connect, so that the window offered is that small) and what the server's
// end holds of its writes.
std::pair<int, int> loopback_pair(const std::string& ipv6_address, int buffer) {
    // Large enough for either family, and zeroed, so the port stays 0 and bind picks a free one.
    // Tests that run side by side do not collide.
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6_address.empty()) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, ipv6_address.c_str(), &v6.sin6_addr) != 1)
            fail("inet_pton " + ipv6_address);
        length = sizeof v6;
    }
    int listener = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        fail("socket");
    // getsockname writes the port that bind chose back into address, which connect uses below. It
    // also rewrites its length argument, hence a copy that leaves length as it was.
    socklen_t bound = length;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &bound) != 0)
        fail("listen");
    int client = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (buffer != 0 && setsockopt(client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer) != 0)
        fail("SO_RCVBUF");
    // The kernel completes the handshake against the listen queue, so this blocking connect
    // returns before accept4 runs and one thread can do both, in this order.
    if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
        fail("connect");
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0)
        fail("accept");
    if (buffer != 0 && setsockopt(server, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0)
        fail("SO_SNDBUF");
    // The accepted socket lives on without the listener, and the port takes no further
    // connections.
    close(listener);
    return {client, server};
}

// In the session's child: a mount namespace of its own whose /etc is a tmpfs of links:
// passwd, group and shadow to dir's, every other entry to /etc's own, which stays in reach
// at host_etc (a symbolic link of /etc's is copied as it is, since it resolves alike
// here). A link is followed at each open, so what changes the system's accounts meanwhile
// (useradd, chpasswd: other tests, other work on the machine), which renames a new file
// over the old, changes nothing here; a mount on the old file would be left behind on it,
// and one made as it is replaced fails. The step that failed, else ""; errno says why.
std::string use_account_files(const std::string& dir, const std::string& host_etc) {
    // Checked before anything is mounted: symlink would accept a missing target without complaint,
    // and the server would then simply find no accounts.
    for (const char* name : {"passwd", "group", "shadow"}) {
        if (!exists(dir + "/" + name)) {
            errno = ENOENT;
            return "account file " + dir + "/" + name;
        }
    }
    // Needs the privilege to create mount namespaces, so it has to run before the child gives up
    // its identity. The mounts below vanish with the last process in the namespace.
    if (unshare(CLONE_NEWNS) != 0)
        return "unshare(CLONE_NEWNS)";
    // Where / is mounted shared, a new namespace still passes its mounts back to the one it came
    // from. Without this step the tmpfs could cover the real /etc of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "mount --make-rprivate /";
    // Has to come before the tmpfs, which hides the old /etc from then on. MS_REC brings along
    // whatever is mounted beneath /etc.
    if (mount("/etc", host_etc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return "mount --rbind /etc " + host_etc;
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0)
        return "mount -t tmpfs tmpfs /etc";
    DIR* entries = opendir(host_etc.c_str());
    if (entries == nullptr)
        return "opendir " + host_etc;
    std::string failed;
    while (const dirent* entry = readdir(entries)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string target = host_etc + "/" + name;
        if (name == "passwd" || name == "group" || name == "shadow") {
            // With dir /t/acc, /etc/passwd becomes a link to /t/acc/passwd, while a plain file
            // such as /etc/hosts becomes a link to host_etc/hosts.
            target = dir + "/" + name;
        } else if (struct stat status; lstat(target.c_str(), &status) == 0 &&
                                       S_ISLNK(status.st_mode)) {
            char link[4096];
            ssize_t length = readlink(target.c_str(), link, sizeof link);
            // readlink cuts a long target without an error and adds no terminating zero. A
            // completely full buffer may therefore hold a shortened path, and is treated as a
            // failure.
            if (length < 0 || length == sizeof link) {
                failed = "readlink " + target;
                break;
            }
            target.assign(link, static_cast<std::size_t>(length));
        }
        if (symlink(target.c_str(), ("/etc/" + name).c_str()) != 0) {
            failed = "symlink /etc/" + name;
            break;
        }
    }
    // closedir may change errno, which the caller reports as the reason for the failed step.
    int saved = errno;
    closedir(entries);
    errno = saved;
    return failed;
}

// In the session's child: says on its standard error and on report (read by the parent)
// which set-up step failed and why, and ends the child with status.
[[noreturn]] void child_failed(int report, int status, const std::string& step) {
    // The text is complete before the first write, so errno still belongs to the failed step.
    // Descriptor 2 is the session's stderr file once the child has run its dup2 calls, and the
    // harness's own before that.
    std::string text = "harness: " + step + ": " + std::strerror(errno) + "\n";
    (void)!write(2, text.data(), text.size());
    (void)!write(report, text.data(), text.size());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed a second time here.
    _exit(status);
}

// Reads a backslash and the character after it as one unit, so an escaped backslash followed by n
// gives a backslash and an n, not a line feed. A backslash before any other character gives that
// character, and a lone one at the end is kept.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Sets both flags each time, so TCP clears what an earlier choice left behind. The unconnected
// flag is untouched, and the Session constructor looks at that one first.
Options over(Transport transport, Options options) {
    options.unix_socket = transport == Transport::UNIX_SOCKET;
    options.pipes = transport == Transport::PIPES;
    return options;
}

const char* name_of(Transport transport) {
    switch (transport) {
    case Transport::TCP:
        return "TCP";
    case Transport::UNIX_SOCKET:
        return "Unix socket";
    case Transport::PIPES:
        return "pipes";
    }
    // Reached just for a value outside the enumerators. Without a default label, the compiler can
    // warn when a new transport lacks its case.
    return "?";
}

// GoogleTest finds this function through the argument's namespace and uses it to show a transport
// by name in its messages.
void PrintTo(Transport transport, std::ostream* out) {
    *out << name_of(transport);
}

// Makes the channel, then the files, environment and arguments, forks, and waits until the child
// has either reached the server's exec or reported a failed step. When it returns, the program has
// been started, but it need not have written anything yet.
Session::Session(const Options& options) {
    char pattern[] = "/tmp/zoderaza-session-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        fail("mkdtemp");
    dir_ = pattern;
    chmod(dir_.c_str(), 0777);  // the log stays writable for a server that changed identity

    int server_in, server_out;
    if (options.unconnected) {
        // getpeername fails on it with ENOTCONN; the client end reads what descriptor 1 gets.
        int down[2];
        // One pipe is enough here: it carries the server's output back, and the socket given as
        // its input has no peer, so no descriptor for sending is stored.
        if (pipe2(down, O_CLOEXEC) != 0)
            fail("pipe");
        server_in = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server_in < 0)
            fail("socket");
        from_server_ = down[0];
        server_out = down[1];
    } else if (options.pipes) {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
            fail("pipe");
        // A pipe has a single buffer for what is on its way, so this one call bounds how far the
        // server can write ahead. The kernel may round the size up, so tests should not count on
        // the exact figure.
        if (options.socket_buffer != 0 && fcntl(down[0], F_SETPIPE_SZ, options.socket_buffer) < 0)
            fail("F_SETPIPE_SZ");
        to_server_ = up[1];
        server_in = up[0];
        from_server_ = down[0];
        server_out = down[1];
    } else if (options.unix_socket) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            fail("socketpair");
        // A Unix socket's writer alone holds what is on its way: its buffer bounds both.
        if (options.socket_buffer != 0 && setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF,
                                                     &options.socket_buffer,
                                                     sizeof options.socket_buffer) != 0)
            fail("SO_SNDBUF");
        to_server_ = pair[0];
        // A second descriptor for the same socket: close_connection can close both members without
        // closing one number twice, and stop_reading leaves to_server_ usable.
        from_server_ = fcntl(pair[0], F_DUPFD_CLOEXEC, 0);  // the server must not hold it
        server_in = server_out = pair[1];
    } else {
        auto [client, server] = loopback_pair(options.peer_address, options.socket_buffer);
        to_server_ = client;
        from_server_ = fcntl(client, F_DUPFD_CLOEXEC, 0);  // the server must not hold it
        server_in = server;
        server_out = server;
    }

    // A server run as another user may not reach the build tree (a checkout under a
    // private directory): it then runs from copies in the session's open directory.
    auto reachable = [&](const std::string& path, const std::string& name) {
        if (!options.run_as)
            return path;
        std::string copy = dir_ + "/" + name;
        // The copies share one flat directory and copy_file throws if the target exists, so the
        // binary and the preloaded libraries need different file names.
        std::filesystem::copy_file(path, copy);
        chmod(copy.c_str(), 0755);
        return copy;
    };
    std::string binary = options.binary.empty() ? server_binary() : options.binary;
    binary = reachable(binary, std::filesystem::path(binary).filename().string());
    std::string recorder = reachable(recorder_library(), "syslog_recorder.so");

    std::string log_path = dir_ + "/log";
    std::string stderr_path = dir_ + "/stderr";
    // Made here, writable by all: a wrapper that keeps the tests' identity loads the
    // recorder first, and the file it would create could not take the server's records.
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // The mode given to open is reduced by the umask; fchmod sets it in full.
    if (log_fd < 0 || fchmod(log_fd, 0666) != 0)
        fail("create " + log_path);
    close(log_fd);
    // Where the child keeps /etc's own in reach beneath the account files' /etc.
    if (!options.account_files.empty() && mkdir((dir_ + "/etc").c_str(), 0755) != 0)
        fail("mkdir " + dir_ + "/etc");
    std::vector<std::string> env_strings;
    std::string preload;
    // Libraries keep the order given and the recorder comes last: a.so and b.so give "a.so:b.so:"
    // followed by the recorder. The loader searches them in that order, so an earlier library's
    // function is found first.
    for (const std::string& library : options.preload)
        preload += reachable(library, std::filesystem::path(library).filename().string()) + ":";
    preload += recorder;
    // Must stay the first entry, since a test's own LD_PRELOAD replaces env_strings[0] below. The
    // list starts empty, so the server inherits nothing from the environment the tests run in.
    env_strings.push_back("LD_PRELOAD=" + preload);
    env_strings.push_back("ZODERAZA_TEST_LOG=" + log_path);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer runtime refuses the RTLD_DEEPBIND loads of the account wrappers.
    env_strings.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
    env_strings.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
#endif
    for (const auto& [name, value] : options.env) {
        // A test's own value goes in front of the list instead of replacing it, so the recorder
        // stays loaded and log() still has records to read.
        if (name == "LD_PRELOAD")
            env_strings[0] = "LD_PRELOAD=" + value + ":" + preload;
        else
            env_strings.push_back(name + "=" + value);
    }
    // Filled in a second pass because the pointers lead into env_strings: one more push_back there
    // could move the strings and leave them dangling. The same holds for argv and arg_strings
    // below.
    std::vector<char*> envp;
    for (std::string& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // Names the original path even when a copy is executed, so what the server sees as its own
    // name does not depend on run_as unless a wrapper is used.
    std::string argv0 = !options.argv0.empty() ? options.argv0
                        : !options.binary.empty() ? options.binary : server_binary();
    std::vector<std::string> arg_strings = options.wrapper;
    // A wrapper keeps the harness's identity (strace must read the descriptors of a server
    // that made itself undumpable); setpriv then takes on run_as for the binary alone.
    bool wrapped = !options.wrapper.empty();
    if (wrapped && options.run_as) {
        // With the wrapper {"/usr/bin/strace", "-f"} and uid and gid 1000, the command becomes
        // /usr/bin/strace -f /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups, then the
        // binary and its arguments.
        arg_strings.insert(arg_strings.end(),
                           {"/usr/bin/setpriv", "--reuid=" + std::to_string(options.run_as->uid),
                            "--regid=" + std::to_string(options.run_as->gid), "--clear-groups"});
    }
    // A wrapper starts the program by this word, so it has to be the real path, and options.argv0
    // has no effect in that case.
    arg_strings.push_back(wrapped ? binary : argv0);
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    // execve does not search PATH, so the first word of a wrapper has to be a path.
    if (wrapped)
        binary = options.wrapper[0];
    std::vector<char*> argv;
    for (std::string& s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // The child says through this pipe why a step before exec failed; exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        fail("pipe");
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        close(report[0]);
        // Opened while the child still has the harness's identity, so the file can be created
        // whatever run_as says.
        int error_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (error_fd < 0)
            child_failed(report[1], 126, "open " + stderr_path);
        // Sends the server's output to a path instead of the client, which then reads nothing from
        // it. There is no O_CREAT, so the path has to exist already, as /dev/full does.
        if (!options.output_path.empty())
            server_out = open(options.output_path.c_str(), O_WRONLY);
        if (server_out < 0)
            child_failed(report[1], 126, "open " + options.output_path);
        // dup2 makes copies without the close-on-exec flag: descriptors 0, 1 and 2 pass through
        // execve, while the originals of the socket or pipe ends are closed by it.
        dup2(server_in, 0);
        dup2(server_out, 1);
        dup2(error_fd, 2);
        // The server starts with the dispositions a super-server gives it.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGALRM, SIG_DFL);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            child_failed(report[1], 126, "chdir " + options.cwd);
        if (!options.account_files.empty()) {
            // Comes before the change of identity because mounting needs the harness's privileges.
            std::string step = use_account_files(options.account_files, dir_ + "/etc");
            if (!step.empty())
                child_failed(report[1], 124, step);
        }
        // Groups first and the user last: after setuid to an ordinary user the process may no
        // longer change its groups. A wrapped server leaves this to setpriv.
        if (options.run_as && !wrapped && (setgroups(0, nullptr) != 0 ||
                                          setgid(options.run_as->gid) != 0 ||
                                          setuid(options.run_as->uid) != 0))
            child_failed(report[1], 125, "become uid " + std::to_string(options.run_as->uid));
        // Returns only on failure, so the line after it needs no condition.
        execve(binary.c_str(), argv.data(), envp.data());
        child_failed(report[1], 127, "execve " + binary);
    }
    // The parent's copy of the write end has to go, or the read loop below would never see the end
    // of the pipe.
    close(report[1]);
    close(server_in);
    // Both socket transports use one descriptor for the two directions, and it must be closed
    // once. Were the server's ends kept open here, the client would not see the connection end
    // when the server exits.
    if (server_out != server_in)
        close(server_out);
    // A server that could not be started fails the test with the reason, before any of the
    // test's reads or looks at the log, which would find nothing.
    std::string why;
    char chunk[512];
    // Blocks until the pipe ends. A successful exec closes it with nothing written, leaving why
    // empty; a failed step leaves its message first. An interrupted read is tried again.
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0)
            why.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(report[0]);
    if (!why.empty()) {
        // The destructor does not run for a constructor that throws, so the child is reaped and
        // the directory removed here.
        waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        throw std::runtime_error("the server could not be started: " + why);
    }
}

Session::~Session() {
    // -2 marks a child whose exit has not been collected. After wait_exit has reaped it, the
    // number may belong to another process, so it must not be signalled.
    if (status_ == -2 && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_connection();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

Connection::Connection(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection does not throw: the members keep their initial values and the
    // constructor returns, so a test may try a port that refuses it.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    to_server_ = fd;
    from_server_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

Connection::~Connection() {
    close_connection();
}

// Loops because one call may take just part of the bytes. It blocks while the buffers are full, so
// a server that does not read can hold up the test.
void Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that
        // would end the tests. A pipe answers ENOTSOCK and gets a plain write.
        ssize_t n = ::send(to_server_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = ::write(to_server_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // the server has gone; what it sent can still be read
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// Reads what is there into pending, waiting at most until deadline. False at end or time-out.
bool fill(int fd, std::string& pending, std::chrono::steady_clock::time_point deadline) {
    // The deadline is a fixed point in time, so a caller that loops shares one limit over all its
    // rounds. With 0 ms left, poll still picks up what has already arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd < 0 || left.count() < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char chunk[65536];
    // One read may bring several replies or part of one, so callers search pending and leave the
    // surplus there for the next read.
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    pending.append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// Returns the line with its CRLF. At the end of input or the limit it returns what has arrived,
// perhaps "", so a missing CRLF tells a cut reply from a whole one.
std::string Connection::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t end = pending_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            return line;
        }
        if (from_server_ < 0 || !fill(from_server_, pending_, deadline)) {
            std::string rest = std::move(pending_);
            // A moved-from string has an unspecified value, so it is emptied explicitly before the
            // next read adds to it.
            pending_.clear();
            return rest;
        }
    }
}

// Reads up to the line that holds a single dot. From "+OK\r\n.\r\n+OK bye\r\n" the match is at 3,
// end is 5, and the first 8 bytes are returned; the rest stays pending. A reply without such a
// line, such as a one-line error, is returned only at the limit or the end of input.
std::string Connection::read_multiline(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::size_t end = std::string::npos;
        // The dot can come first when the status line was already taken by read_line and the list
        // after it is empty.
        if (pending_.rfind(".\r\n", 0) == 0)
            end = 0;
        else if (std::size_t at = pending_.find("\r\n.\r\n"); at != std::string::npos)
            end = at + 2;
        if (end != std::string::npos) {
            std::string reply = pending_.substr(0, end + 3);
            pending_.erase(0, end + 3);
            return reply;
        }
        if (!fill(from_server_, pending_, deadline)) {
            std::string rest = std::move(pending_);
            pending_.clear();
            return rest;
        }
    }
}

// Returns leftovers of earlier reads as well as new bytes. The result does not show whether the
// server closed or the limit ran out.
std::string Connection::read_all(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(from_server_, pending_, deadline)) {
    }
    std::string rest = std::move(pending_);
    pending_.clear();
    return rest;
}

// Bytes that arrive end the wait and stay pending for the next read. A closed connection also
// counts as silent, and is reported before the limit is up; closed_within tells the two apart.
bool Connection::silent_for(std::chrono::milliseconds limit) {
    if (!pending_.empty())
        return false;
    return !fill(from_server_, pending_, std::chrono::steady_clock::now() + limit);
}

// Discards what arrives on the way to the end, so replies of interest have to be read first. Time
// running out gives false.
bool Connection::closed_within(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{from_server_, POLLIN, 0};
        // The wait is held at 0 or more because a negative one makes poll wait without limit.
        if (from_server_ < 0 || poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0)
            return false;
        char chunk[65536];
        ssize_t n = read(from_server_, chunk, sizeof chunk);
        // A reset counts as closed too: TCP sends one when a peer closes with input it has not
        // read.
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
    }
}

// Ends just the sending side, so the server reads end of input while its replies can still be
// read. shutdown fails on a pipe, whose write end is closed instead.
void Connection::close_input() {
    if (shutdown(to_server_, SHUT_WR) != 0) {
        close(to_server_);
        to_server_ = -1;
    }
}

void Connection::close_connection() {
    if (to_server_ >= 0)
        close(to_server_);
    if (from_server_ >= 0)
        close(from_server_);
    // The -1 makes a second call harmless: ~Session calls this and the Connection destructor calls
    // it again.
    to_server_ = from_server_ = -1;
}

// Lingering for 0 seconds makes close drop a TCP connection with a reset instead of an orderly
// end. That happens when the last descriptor goes, which is why both are closed. On a pipe the
// option fails and this is a plain close.
void Connection::reset_connection() {
    linger abortive{1, 0};
    setsockopt(to_server_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close_connection();
}

// On a pipe the server's next write fails, as no reader is left. On a socket to_server_ still
// holds it open, so output piles up until the buffers are full.
void Connection::stop_reading() {
    if (from_server_ >= 0)
        close(from_server_);
    from_server_ = -1;
}

// Gives the exit status, 128 plus the signal number for a death by signal (SIGKILL, 9, gives 137),
// or -1 if the limit ran out and the server was killed here. The first answer is kept, so later
// calls return it at once.
int Session::wait_exit(std::chrono::milliseconds limit) {
    if (status_ != -2)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            // Waits without WNOHANG, so the killed child is reaped before this returns.
            waitpid(pid_, &status, 0);
            status_ = -1;
            return status_;
        }
        usleep(2000);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // WCOREDUMP has a meaning just for a process ended by a signal, hence the test before it.
    dumped_core_ = WIFSIGNALED(status) && WCOREDUMP(status);
    return status_;
}

// The copy refers to the server's own open file or socket, so flags and options seen through it
// are the server's. The caller has to close it. The result is -1 if the process or the descriptor
// cannot be reached.
int Session::copy_of_descriptor(int fd) const {
    int process = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (process < 0)
        return -1;
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
    close(process);
    return copy;
}

std::string Session::error_output() {
    return read_file(dir_ + "/stderr");
}

// Reads the file afresh at each call, so a later call can return more records. A line is a kind, a
// space and its fields: "write 12|12" gives priority 12 and result 12, "syslog 6|hello" gives
// priority 6 and text hello, and all that follows "openlog " is text.
std::vector<LogRecord> Session::log() {
    std::vector<LogRecord> records;
    std::istringstream lines(read_file(dir_ + "/log"));
    std::string line;
    while (std::getline(lines, line)) {
        LogRecord record;
        std::size_t space = line.find(' ');
        record.kind = line.substr(0, space);
        std::string fields = space == std::string::npos ? "" : line.substr(space + 1);
        if (record.kind == "openlog") {
            record.text = unescape(fields);
        } else {
            std::size_t bar = fields.find('|');
            record.priority = std::atoi(fields.substr(0, bar).c_str());
            std::string rest = bar == std::string::npos ? "" : fields.substr(bar + 1);
            if (record.kind == "write" || record.kind == "alarm")
                record.result = std::atol(rest.c_str());
            else
                record.text = unescape(rest);
        }
        records.push_back(record);
    }
    return records;
}

// A negative priority selects all syslog records; any other value has to match the recorded number
// exactly.
std::vector<std::string> Session::syslog_texts(int priority) {
    std::vector<std::string> texts;
    for (const LogRecord& record : log()) {
        if (record.kind == "syslog" && (priority < 0 || record.priority == priority))
            texts.push_back(record.text);
    }
    return texts;
}

// Records of kind write or alarm carry a number in result and no text, so asking for them gives
// one empty string per record.
std::vector<std::string> Session::record_texts(std::string_view kind) {
    std::vector<std::string> texts;
    for (const LogRecord& record : log()) {
        if (record.kind == kind)
            texts.push_back(record.text);
    }
    return texts;
}

TempDir::TempDir(Storage storage) {
    // MEMORY is a wish: without a writable /dev/shm the directory is made under /tmp.
    std::string pattern = storage == Storage::MEMORY && access("/dev/shm", W_OK) == 0
                              ? "/dev/shm/zoderaza-test-XXXXXX"
                              : "/tmp/zoderaza-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp " + pattern);
    path_ = pattern;
    // A server that runs as another user must reach what the test puts inside.
    chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    // With an error code remove_all reports failures instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Creates missing parents too and accepts directories that exist, so it can be called on a partly
// made maildir.
void make_maildir(const std::string& dir) {
    std::filesystem::create_directories(dir + "/new");
    std::filesystem::create_directories(dir + "/cur");
    std::filesystem::create_directories(dir + "/tmp");
}

// Replaces an existing file. An mtime of 0 leaves the time of writing in place.
void write_file(const std::string& path, std::string_view content, time_t mtime) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            fail("open " + path);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    if (mtime != 0) {
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            fail("utimensat " + path);
    }
}

// A file that cannot be opened reads as "", the same as an empty one, so log() and error_output()
// do not fail on it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// lstat looks at the name itself, so a symbolic link counts even if its target is gone.
bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare the list directly. A directory that
    // cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

Options preauth_options(const std::string& maildir, std::vector<std::string> extra) {
    Options options;
    options.args = {"-u", "alice", "-m", maildir};
    if (std::find(extra.begin(), extra.end(), "-r") == extra.end()) {
        options.args.push_back("-r");
        options.args.push_back("127.0.0.1");
    }
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    run_as_owner(options, maildir);
    return options;
}

// Climbs until the number is free both as a user and as a group, because run_as_owner uses it for
// both.
uid_t unused_id(uid_t from) {
    while (getpwuid(from) != nullptr || getgrgid(from) != nullptr)
        ++from;
    return from;
}

// top gets mode 0755 so that the other user can pass through it, while only tree changes owner.
void run_unprivileged(Options& options, const TempDir& top, const std::string& tree) {
    if (geteuid() != 0)
        return;
    chmod(top.path().c_str(), 0755);
    run_as_owner(options, tree);
}

// Does nothing unless the tests run as root, since changing owners needs that. Files added to the
// tree afterwards keep root as their owner.
void run_as_owner(Options& options, const std::string& tree) {
    if (geteuid() != 0)
        return;
    // Looked up once per process, so all trees handed to this function share one owner.
    static const uid_t id = unused_id(47500);
    namespace fs = std::filesystem;
    if (exists(tree)) {
        // lchown changes a link itself and not its target, so a link out of the tree leaves the
        // file it leads to alone.
        if (lchown(tree.c_str(), id, id) != 0)
            fail("chown " + tree);
        if (fs::is_directory(tree)) {
            for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
                if (lchown(entry.path().c_str(), id, id) != 0)
                    fail("chown " + entry.path().string());
            }
        }
    }
    options.run_as = Options::Identity{id, id};
}

const char* const VERSION = ZODERAZA_VERSION;
// Joined by the compiler from adjacent literals, so ZODERAZA_VERSION has to be a string literal.
const char* const GREETING = "+OK " ZODERAZA_VERSION " ready\r\n";

// report(2, 320) gives "+OK maildir: 2 message(s) 320 octet(s)", without a CRLF, which converse
// adds to each expected reply.
std::string report(int messages, long octets) {
    return "+OK maildir: " + std::to_string(messages) + " message(s) " +
           std::to_string(octets) + " octet(s)";
}

// Sends a line and waits for its reply before the next one. The greeting has to be read
// beforehand, or it would be taken for the first reply.
void converse(Session& session, const Exchange& exchange) {
    for (const auto& [line, reply] : exchange) {
        SCOPED_TRACE(line);
        session.send(line + "\r\n");
        // An expected reply with a CRLF inside is read up to its dot line. It is written without
        // the last CRLF: "+OK\r\n." is compared with "+OK\r\n.\r\n".
        bool multiline = reply.find("\r\n") != std::string::npos;
        EXPECT_EQ(multiline ? session.read_multiline() : session.read_line(), reply + "\r\n");
    }
}

std::string first_of(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        // Records the failure and lets the test go on; front() on an empty vector would be
        // undefined.
        ADD_FAILURE() << "no texts at all, where the first was looked for";
        return "";
    }
    return texts.front();
}

std::string last_of(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        ADD_FAILURE() << "no texts at all, where the last was looked for";
        return "";
    }
    return texts.back();
}

// A write record holds one number before the bar and one after it. The two are expected to be
// equal, and the first is returned, in the order of the log.
std::vector<long> write_lengths(Session& session) {
    std::vector<long> lengths;
    for (const LogRecord& record : session.log()) {
        if (record.kind != "write")
            continue;
        EXPECT_EQ(record.result, record.priority);
        lengths.push_back(record.priority);
    }
    return lengths;
}

// Measures what line costs by what is left for 50 probes sent after it, each taken to cost one. If
// 47 probes are answered before the session gives up, line cost 50 - 47 = 3. Returns -1, with a
// test failure, if the session does not end with the give-up reply.
int charges(Session& session, std::string_view line, std::string* replies) {
    constexpr int JUNK_BUDGET = 50;
    const std::string give_up = "-ERR too many junk received\r\n";
    // The probe's reply must differ from the last reply to line, or the count would take
    // that reply for a probe's: CAPA answers with its capability list in either state,
    // unless line is a CAPA itself.
    std::string word(line.substr(0, line.find_first_of(std::string_view(" \r\n\0", 4))));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool capa = word == "capa";
    const std::string probe = capa ? "PROBE\r\n" : "CAPA\r\n";
    // Compared byte for byte, so a change to the server's capability list or its error text has to
    // be made here as well.
    const std::string answer = capa ? "-ERR command not recognized\r\n"
                                    : "+OK \r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n";
    std::string sent = std::string(line) + "\r\n";
    for (int i = 0; i < JUNK_BUDGET; ++i)
        sent += probe;
    session.send(sent);
    std::string received = session.read_all();
    if (!received.ends_with(give_up)) {
        ADD_FAILURE() << "the session did not give up after " << line << ": " << received;
        return -1;
    }
    // Counts whole answers backwards from the give-up reply and stops at the first text that
    // differs. Working from the end needs no knowledge of how many replies line itself produced.
    std::size_t end = received.size() - give_up.size();
    int answered = 0;
    while (answered < JUNK_BUDGET && end >= answer.size() &&
           received.compare(end - answer.size(), answer.size(), answer) == 0) {
        end -= answer.size();
        ++answered;
    }
    // What stands before the probes' answers: the replies to line, and the greeting too if the
    // caller had not read it.
    if (replies != nullptr)
        *replies = received.substr(0, end);
    return JUNK_BUDGET - answered;
}

}  // namespace harness
