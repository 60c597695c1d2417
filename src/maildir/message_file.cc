// Message files: opening one for RETR and TOP, and streaming it with the byte rules.
// Message data goes out through the LineBuffer in writes of 1018 or 1019 bytes.
#include "maildir/message_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/output.h"
#include "maildir/message_table.h"
#include "maildir/moved_message.h"
#include "settings.h"

namespace maildir {

namespace {

// The file is read in blocks, not byte by byte through the stream; TOP reads at most
// one block past its last line.
constexpr std::size_t READ_BLOCK = 16384;

// Where a message on its way out stands.
struct Stream {
    bool line_open;  // a character of the current line has been sent
    bool in_header;  // no empty line sent yet
    int remaining;   // body lines still to send; negative for no limit
};

// Streams the bytes of [at, end); true once TOP has stored its last line. CRs are
// dropped before any other rule looks at a byte.
bool stream_block(Stream& stream, const char* at, const char* end) {
    // The next LF and CR at or after at, or end; each is searched for again only once
    // passed, so the block is scanned once for each.
    const char* next_lf = nullptr;
    const char* next_cr = nullptr;
    auto next = [&](const char*& cached, char wanted) {
        if (cached < at) {
            cached = static_cast<const char*>(std::memchr(at, wanted, end - at));
            if (cached == nullptr)
                cached = end;
        }
        return cached;
    };
    while (at < end) {
        char c = *at;
        if (c == '\r') {
            ++at;
            continue;
        }
        if (c == '\n') {
            ++at;
            channel::add_pair('\r', '\n');
            if (!stream.line_open)
                stream.in_header = false;
            stream.line_open = false;
            if (stream.remaining >= 0 && !stream.in_header) {
                if (stream.remaining == 0)
                    return true;
                --stream.remaining;
            }
            continue;
        }
        if (c == '.' && !stream.line_open) {
            ++at;
            channel::add_pair('.', '.');
            stream.line_open = true;
            continue;
        }
        // A run of bytes sent as they are.
        const char* run_end = std::min(next(next_lf, '\n'), next(next_cr, '\r'));
        channel::add_text(std::string_view(at, static_cast<std::size_t>(run_end - at)));
        at = run_end;
        stream.line_open = true;
    }
    return false;
}

// Opens a message file; nullptr with errno ENOENT when it is gone, logged when it is there
// but cannot be opened. Opened without blocking: a FIFO put in its place would block the
// open until a writer came, with no time-out armed. Only a regular file is a message, as
// at the scan; a FIFO, device or directory answers as a missing one.
std::FILE* open_message_file(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            syslog(LOG_ERR, "[%s][%s] unable to open message file %s/%s: %m",
                   settings.remote_host, settings.user, settings.maildir, path);
        return nullptr;
    }
    struct stat status;
    std::FILE* file = nullptr;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && fcntl(fd, F_SETFL, 0) == 0)
        file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        errno = 0;
    }
    return file;
}

[[noreturn]] void end_on_read_error() {
    syslog(LOG_ERR, "[%s][%s] error reading message file: %m", settings.remote_host,
           settings.user);
    // The client must not take a cut-off message for a whole one: no closing line.
    channel::abort_session("message read error");
}

}  // namespace

std::FILE* open_message(int index) {
    const char* path = message_path(index);
    if (path == nullptr)
        return nullptr;
    std::FILE* file = open_message_file(path);
    if (file == nullptr && errno == ENOENT &&
        (message_table.entries[index]->flags & MSG_IN_NEW)) {
        // Another session may have moved it into cur/ since the scan.
        (void)find_moved(&index, 1, [](int, const char* moved, void* context) {
            *static_cast<std::FILE**>(context) = open_message_file(moved);
            return false;
        }, &file);
    }
    return file;
}

void stream_message(std::FILE* file, int line_count) {
    Stream stream{false, true, line_count};
    channel::begin_output();
    char block[READ_BLOCK];
    bool done = false;
    while (!done) {
        // The file is read with no time-out armed: only writes to the client are timed.
        channel::pause_output();
        std::size_t got = fread_unlocked(block, 1, sizeof block, file);
        if (got == 0)
            break;
        done = stream_block(stream, block, block + got);
    }
    if (std::ferror(file))
        end_on_read_error();
    // A last line without LF is ended before the closing line.
    channel::end_output(stream.line_open ? "\r\n.\r\n" : ".\r\n");
}

}  // namespace maildir
