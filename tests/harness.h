// End-to-end harness: runs the real zoderaza binary with a connected loopback TCP socket
// (or pipes) on its descriptors 0 and 1 and records what it hands to syslog.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

// Where the built binaries and the recording preload library are.
const char* server_binary();
const char* proxy_binary();
const char* recorder_library();
// Test-only preloads of faults (fault_preload.c, failing_malloc.c): slow file reads and
// removals, an allocation that fails; each says what in the environment sets it off.
const char* fault_library();
const char* failing_malloc_library();
// Whether the server's heap is its own to interpose: not under a sanitizer's runtime.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool HEAP_INTERPOSABLE = false;
#else
inline constexpr bool HEAP_INTERPOSABLE = true;
#endif
// Debian's account-database and identity wrappers, for Options::preload.
const char* nss_wrapper_library();
const char* uid_wrapper_library();
// A directory holding a libcrypt.so.1 that appends the setting of each crypt_r call to
// the file named by ZODERAZA_CRYPT_LOG, for LD_LIBRARY_PATH.
const char* crypt_shim_directory();

struct LogRecord {
    std::string kind;  // "openlog", "syslog", "write", "sleep", "alarm" under
                       // ZODERAZA_RECORD_ALARMS, "read" (of descriptor 0) under
                       // ZODERAZA_RECORD_READS
    int priority = 0;  // syslog: the priority argument; write: bytes asked for; alarm: seconds;
                       // read: what read returned
    long result = 0;   // write: what write returned; alarm: the seconds the one before had left
    std::string text;  // syslog: the text, %m expanded; openlog: "ident|option|facility";
                       // read: "seconds.nanoseconds" on CLOCK_MONOTONIC as it returned
};

struct Options {
    std::string binary;                          // empty: the server
    std::vector<std::string> args;               // after argv[0]
    std::map<std::string, std::string> env;      // the whole environment but the recorder's
    std::string cwd;                             // empty: the test's own
    bool pipes = false;                          // pipes instead of a socket: "local" peer
    bool unix_socket = false;                    // a Unix socket pair instead: "local" peer
    bool unconnected = false;                    // descriptor 0 a TCP socket never connected
    std::vector<std::string> preload;            // further libraries before the recorder
    std::string argv0;                           // empty: the binary's path
    std::vector<std::string> wrapper;            // a command that runs the binary, put
                                                 // before it (strace and its options); it
                                                 // runs as the tests do, the binary as
                                                 // run_as says
    std::string peer_address;                    // IPv6 loopback form ("::1"); empty: 127.0.0.1
    std::string output_path;                     // not empty: descriptor 1 is this file
    int socket_buffer = 0;                       // not 0: the bytes that the socket buffers
                                                 // of the client's receiving and the
                                                 // server's sending end hold, about (over
                                                 // pipes, the pipe to the client)
    struct Identity {
        uid_t uid;
        gid_t gid;
    };
    std::optional<Identity> run_as;              // dropped to before exec, no extra groups
    // Not empty: a directory whose passwd, group and shadow the server reads through the C
    // library in place of /etc's, linked from a tmpfs on /etc in a mount namespace of its
    // own (root).
    std::string account_files;
};

// How a session's client is connected: a TCP socket (the default), a Unix socket pair, or
// pipes; each sets Options to match.
enum class Transport { TCP, UNIX_SOCKET, PIPES };
Options over(Transport transport, Options options);
const char* name_of(Transport transport);
void PrintTo(Transport transport, std::ostream* out);  // for test names with a Transport

// The client's end of a connection to a server, read line by line.
class Connection {
public:
    Connection() = default;
    // A TCP connection to 127.0.0.1 at port; connected() tells whether it was made.
    explicit Connection(int port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool connected() const { return to_server_ >= 0; }
    // Sends bytes to the server as they are.
    void send(std::string_view bytes);
    // Reads one line up to and including CR LF (or what came before end or time-out).
    std::string read_line(std::chrono::milliseconds limit = 5s);
    // Reads a multi-line reply up to and including the line ".\r\n".
    std::string read_multiline(std::chrono::milliseconds limit = 5s);
    // Reads until the server closes its side, at most for limit.
    std::string read_all(std::chrono::milliseconds limit = 10s);
    // Whether the server sends nothing more within limit.
    bool silent_for(std::chrono::milliseconds limit);
    // Whether the server has closed its side, what it sent before read and dropped; waits
    // at most limit.
    bool closed_within(std::chrono::milliseconds limit);
    // Closes the client's sending side: the server sees end of input.
    void close_input();
    // Closes the whole client end of the connection.
    void close_connection();
    // Aborts the connection: the server's next read fails with ECONNRESET.
    void reset_connection();
    // Closes only the client's receiving end; nothing can be read afterwards. Over pipes
    // the server's next write then finds no reader (EPIPE and SIGPIPE).
    void stop_reading();
    // The client's receiving end: a TCP socket unless Options::pipes.
    int receiving_fd() const { return from_server_; }

protected:
    int to_server_ = -1;
    int from_server_ = -1;

private:
    std::string pending_;
};

// The real server run on a connection of its own, and what it left behind.
class Session : public Connection {
public:
    explicit Session(const Options& options);
    ~Session();

    // Waits for the process; its exit status, or -1 when it did not end within limit
    // (it is killed then), or 128 + the signal that killed it.
    int wait_exit(std::chrono::milliseconds limit = 10s);
    // Whether the process, once wait_exit has seen it end, dumped a core as it died.
    bool dumped_core() const { return dumped_core_; }
    // What the server wrote on standard error.
    std::string error_output();
    // The records of the preload library so far.
    std::vector<LogRecord> log();
    // Only the syslog texts at one priority (or all, with -1).
    std::vector<std::string> syslog_texts(int priority = -1);
    // The texts of the records of one other kind ("sleep", "initgroups", ...).
    std::vector<std::string> record_texts(std::string_view kind);
    pid_t pid() const { return pid_; }
    // A copy of the running server's descriptor fd (the caller closes it), or -1 when none
    // can be had.
    int copy_of_descriptor(int fd) const;

private:
    pid_t pid_ = -1;
    int status_ = -2;
    bool dumped_core_ = false;
    std::string dir_;
};

// A temporary directory removed with its content when the object goes: in /tmp, or with
// MEMORY in /dev/shm where there is one, for a fixture of thousands of files, whose
// removal from a disk that other work keeps busy can take most of a minute.
class TempDir {
public:
    enum class Storage { DISK, MEMORY };
    explicit TempDir(Storage storage = Storage::DISK);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Makes dir with new/, cur/ and tmp/.
void make_maildir(const std::string& dir);
// Writes a file with the given content and, when mtime is not 0, that modification time.
void write_file(const std::string& path, std::string_view content, time_t mtime = 0);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& dir);

// A pre-authenticated session on maildir with the recorder and -r 127.0.0.1 unless given.
// The server refuses that mode as root, so when the tests run as root it runs as the
// Maildir's owner (see run_as_owner).
Options preauth_options(const std::string& maildir, std::vector<std::string> extra = {});

// An id that no account or group of the system uses, from `from` upwards.
uid_t unused_id(uid_t from);
// Lets options run the server as a user without privileges who owns tree (a directory
// inside top, which becomes searchable): an unused id when the tests run as root, whose
// permission checks would pass anyway; the tests' own user otherwise.
void run_unprivileged(Options& options, const TempDir& top, const std::string& tree);
// When the tests run as root: makes tree (if it exists) belong to the id run_unprivileged
// uses and lets options run the server as that id. A TempDir is searchable by anyone, so
// a tree inside one is reachable. Nothing happens otherwise.
void run_as_owner(Options& options, const std::string& tree);

// The version text of the build, as -V prints it after "Maildir POP3 daemon ".
extern const char* const VERSION;
// The greeting of a session that is not pre-authenticated, CR LF included.
extern const char* const GREETING;

// The mailbox report "+OK maildir: <messages> message(s) <octets> octet(s)", without CR LF.
std::string report(int messages, long octets);

// Client lines and the replies they expect, given without the final CR LF.
using Exchange = std::vector<std::pair<std::string, std::string>>;
// Sends each line and expects its reply; a reply that holds CR LF is read as a multi-line
// reply.
void converse(Session& session, const Exchange& exchange);

// The first or the last of texts (log lines, most often); "" and a test failure when
// there are none, as from a server that ended before it logged.
std::string first_of(const std::vector<std::string>& texts);
std::string last_of(const std::vector<std::string>& texts);

// The lengths of the writes on descriptor 1, in order, each checked to have been written
// whole.
std::vector<long> write_lengths(Session& session);

// How much line (sent with CR LF) lowers the junk budget, measured end to end: line is
// followed by charged probes until the session gives up, and the budget of 50 less the
// probes still answered is the result. Meant for a session in which nothing has been
// charged yet; it has ended when this returns. The replies to line, CR LF included, go to
// *replies when given. -1 (and a test failure) when the session did not give up.
int charges(Session& session, std::string_view line, std::string* replies = nullptr);

}  // namespace harness
