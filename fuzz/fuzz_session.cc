// Fuzzes whole pre-authenticated sessions: arbitrary client bytes against a small Maildir.
// The first byte of an input chooses options (-d, -n, -c, -q), the rest is what the client
// sends. Every input starts from fresh records and a fresh Maildir in this one process:
// the target links with --wrap=exit, so the session's exit() jumps back here.
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channel/input.h"
#include "channel/line_buffer.h"
#include "maildir/commit.h"
#include "maildir/entry_arena.h"
#include "maildir/logged_path.h"
#include "maildir/message_table.h"
#include "maildir/placement.h"
#include "settings.h"
#include "session/startup.h"

extern "C" [[noreturn]] void __real_exit(int status);

// The sessions are pre-authenticated, a mode that the server refuses as root, and fuzzing
// often runs as root: the target tells the server that it runs as an ordinary user. The
// Maildir is the fuzzer's own, so nothing reaches further than it would.
extern "C" uid_t geteuid() noexcept {
    return 65534;
}

namespace {

std::jmp_buf session_end;
bool in_session = false;

struct Message {
    const char* path;  // within the Maildir
    std::string content;
    std::time_t mtime;
};

// Line ends of both kinds, dots, an empty file, no final LF, NUL and high bytes, equal
// modification times, names with colons, a name already taken in cur/, and one message
// long enough to be sent in several writes.
const std::vector<Message>& fixture_messages() {
    static const std::vector<Message> messages = [] {
        std::string long_body = "Subject: long\n\n";
        for (int i = 0; i < 120; ++i)
            long_body += (i % 7 == 0 ? "." : "") + std::string("line ") + std::to_string(i) +
                         " of a message that needs several writes\n";
        return std::vector<Message>{
            {"new/1000.a.host", "From: a\nSubject: one\n\nbody\n.dotted\n..\n", 1000},
            {"new/1001.b.host:2,S", "Header: x\r\n\r\nCRLF body\r\n.\r\n", 1001},
            {"cur/1002.c.host:2,S", "", 1002},
            {"cur/1003.d.host", "no line end at all", 1003},
            {"cur/1003.e.host:2,", "\n\nfirst line empty\n\r\r.x\n", 1003},
            {"new/:1004.f", std::string("x\0y\xff\n\x7f\n", 7), 1004},
            {"new/1005.g.host", "clash: cur/ holds this name with :2 already\n", 1005},
            {"cur/1005.g.host:2", "the earlier copy\n", 1005},
            {"cur/1006.h.host:2,RS", long_body, 1006},
        };
    }();
    return messages;
}

std::string maildir_path;  // absolute
int client_fd = -1;        // stands in for the client's side of descriptor 1
int saved_stdout = -1;
int input_fd = -1;         // the client's bytes, read as descriptor 0
int saved_stdin = -1;
int start_directory = -1;  // the session enters the Maildir; the fuzzer's paths are relative

// The table grows into these, so that no input allocates: the server never frees.
alignas(maildir::MessageEntry) char entry_block[maildir::ENTRY_BLOCK_SIZE];
maildir::MessageEntry* pointer_array[maildir::FIRST_CAPACITY];

std::string at(const std::string& relative) {
    return maildir_path + "/" + relative;
}

bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::string read_file(const std::string& path) {
    std::string content;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            content.append(chunk, n);
        std::fclose(file);
    }
    return content;
}

void write_file(const std::string& path, const std::string& content, std::time_t mtime,
                std::time_t atime) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size()))
        std::abort();
    timespec times[2] = {{atime, 0}, {mtime, 0}};
    futimens(fd, times);
    close(fd);
}

void empty_directory(const std::string& path) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
        return;
    while (const dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string full = path + "/" + name;
        if (unlink(full.c_str()) != 0) {
            empty_directory(full);
            rmdir(full.c_str());
        }
    }
    closedir(directory);
}

void build_maildir() {
    for (const char* sub : {"new", "cur", "tmp"}) {
        mkdir(at(sub).c_str(), 0700);
        empty_directory(at(sub));
    }
    std::time_t now = std::time(nullptr);
    for (const Message& message : fixture_messages())
        write_file(at(message.path), message.content, message.mtime, now);
    // Not messages: a dot file, a directory; in tmp/ one stale file and one fresh.
    write_file(at("new/.hidden"), "not listed\n", 999, now);
    mkdir(at("cur/folder").c_str(), 0700);
    write_file(at("tmp/stale"), "old delivery\n", 900, now - 200000);
    write_file(at("tmp/fresh"), "delivery under way\n", now, now);
}

void remove_maildir() {
    empty_directory(maildir_path);
    rmdir(maildir_path.c_str());
}

void reset_records() {
    settings = {};
    channel::line_buffer = {};
    channel::reset_input();
    maildir::message_table = {};
    maildir::message_table.entries = pointer_array;
    maildir::message_table.capacity = maildir::FIRST_CAPACITY;
    maildir::message_table.arena_next = entry_block;
    maildir::message_table.arena_left = maildir::ENTRY_BLOCK_SIZE;
    maildir::entry_arena = {};
    maildir::placement = {};
    maildir::commit_state = {};
    maildir::logged_maildir_state = {};
    // The static block is in no block list, so the table keeps its layout in it.
    maildir::entry_arena.block_unlisted = true;
    optind = 0;  // glibc: a full restart of getopt
}

// Every reply line and message line ends with CR LF, and nothing else holds CR or LF.
void check_output(const std::string& sent) {
    if (sent.rfind("+OK maildir: ", 0) != 0 || sent.size() < 2 ||
        sent.compare(sent.size() - 2, 2, "\r\n") != 0)
        std::abort();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\r' && (i + 1 == sent.size() || sent[i + 1] != '\n'))
            std::abort();
        if (sent[i] == '\n' && (i == 0 || sent[i - 1] != '\r'))
            std::abort();
    }
}

std::string client_output() {
    struct stat status;
    fstat(client_fd, &status);
    std::string sent(static_cast<std::size_t>(status.st_size), '\0');
    if (pread(client_fd, sent.data(), sent.size(), 0) != status.st_size)
        std::abort();
    return sent;
}

const Message* fixture_message(const std::string& relative) {
    for (const Message& message : fixture_messages()) {
        if (relative == message.path)
            return &message;
    }
    return nullptr;
}

// The table against the disk: a commit removed exactly the marked messages and moved the
// rest of new/ (a move onto a taken name leaves the message in new/); without a commit
// every message is where it was. Contents never change.
void check_mailbox(bool no_move) {
    const maildir::MessageTable& table = maildir::message_table;
    maildir::ByteTotal live_bytes = 0;
    int live_count = 0;
    bool committed = maildir::commit_state.committed;
    for (int i = 0; i < table.count; ++i) {
        const maildir::MessageEntry* entry = pointer_array[i];
        std::string name = maildir::entry_name(entry);
        bool in_new = entry->flags & maildir::MSG_IN_NEW;
        bool deleted = entry->flags & maildir::MSG_DELETED;
        std::string original = (in_new ? "new/" : "cur/") + name;
        const Message* message = fixture_message(original);
        if (message == nullptr)
            std::abort();  // the scan listed something that is no message
        if (!deleted) {
            ++live_count;
            live_bytes += entry->size;
        }
        bool here = exists(at(original)) && read_file(at(original)) == message->content;
        if (committed && deleted) {
            if (here)
                std::abort();
            continue;
        }
        if (!committed || !in_new || no_move) {
            if (!here)
                std::abort();
            continue;
        }
        std::string target = "cur/" + name;
        if (name.find(':', 1) == std::string::npos)
            target += ":2";
        bool there = exists(at(target)) && read_file(at(target)) == message->content;
        // A name already taken keeps the message in new/, unless its holder was deleted
        // first in the same commit.
        bool taken = fixture_message(target) != nullptr;
        if (here == there || (!taken && here))
            std::abort();
    }
    if (table.count != static_cast<int>(fixture_messages().size()) ||
        live_count != table.live_count || live_bytes != table.live_bytes)
        std::abort();
}

}  // namespace

// The end of a session comes back to the input loop; any other exit is a real one.
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!in_session)
        __real_exit(status);
    in_session = false;
    std::longjmp(session_end, 1);
}

// The server's log goes nowhere, but every line is formatted, arguments checked.
extern "C" void openlog(const char*, int, int) {}
extern "C" void closelog() {}
extern "C" void vsyslog(int, const char* format, va_list args) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, args);
}
extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A memory file system, where there is one, keeps rebuilding the Maildir cheap.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/zoderaza-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    maildir_path = pattern;
    std::atexit(remove_maildir);
    client_fd = memfd_create("client", 0);
    input_fd = memfd_create("input", 0);
    saved_stdout = dup(1);
    saved_stdin = dup(0);
    start_directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (client_fd < 0 || input_fd < 0 || saved_stdout < 0 || saved_stdin < 0 ||
        start_directory < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return -1;
    std::uint8_t flags = data[0];
    // The client's bytes on descriptor 0, as a file that ends where they do.
    ftruncate(input_fd, 0);
    if (pwrite(input_fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1))
        std::abort();
    lseek(input_fd, 0, SEEK_SET);

    build_maildir();
    reset_records();
    std::vector<std::string> args = {"zoderaza", "-u", "alice", "-m", maildir_path,
                                     "-r", "127.0.0.1"};
    if (flags & 1)
        args.push_back("-d");
    if (flags & 2)
        args.push_back("-n");
    if (flags & 4)
        args.push_back("-c");
    if (flags & 8)
        args.push_back("-q");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    dup2(input_fd, 0);
    ftruncate(client_fd, 0);
    lseek(client_fd, 0, SEEK_SET);
    dup2(client_fd, 1);
    in_session = true;
    if (setjmp(session_end) == 0)
        session::start(static_cast<int>(argv.size() - 1), argv.data());
    in_session = false;
    alarm(0);
    if (fchdir(start_directory) != 0)
        std::abort();
    dup2(saved_stdout, 1);
    dup2(saved_stdin, 0);

    check_output(client_output());
    check_mailbox(flags & 2);
    return 0;
}
