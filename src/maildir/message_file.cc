// Message files: opening one for RETR and TOP, and streaming it with the byte rules.
// Nothing goes out before the file has given its first bytes; message data then goes out
// through the LineBuffer in writes of 1018 or 1019 bytes.
#include "maildir/message_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/output.h"
#include "maildir/logged_path.h"
#include "maildir/message_table.h"
#include "maildir/moved_message.h"
#include "settings.h"

namespace maildir {

namespace {

// The file is read in blocks of this size; TOP reads at most one block past its last line.
constexpr std::size_t READ_BLOCK = 16384;

// Where a message on its way out stands.
struct Stream {
    bool line_open;  // a character of the current line has been sent
    bool in_header;  // no empty line sent yet
    int remaining;   // body lines still to send; negative for no limit
};

// How many of the first `most` bytes at `at` come before a CR or an LF. Lines are short,
// so the search of each run costs more than its bytes unless it takes 16 at a time.
std::size_t plain_run(const char* at, std::size_t most) {
    std::size_t length = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; length + 16 <= most; length += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + length));
        int found = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr)));
        if (found != 0)
            return length + static_cast<std::size_t>(__builtin_ctz(found));
    }
#endif
    while (length < most && at[length] != '\n' && at[length] != '\r')
        ++length;
    return length;
}

// Streams the bytes of [at, end); true once TOP has stored its last line. CRs are
// dropped before any other rule looks at a byte, and before the test for a write.
bool stream_block(Stream& stream, const char* at, const char* end) {
    channel::TextRoom room = channel::text_room();
    bool last_line_stored = false;
    while (at < end) {
        char c = *at;
        if (c == '\r') {
            ++at;
            continue;
        }
        if (room.next >= room.write_at)
            room = channel::write_text(room);
        if (c == '\n') {
            ++at;
            *room.next++ = '\r';
            *room.next++ = '\n';
            if (!stream.line_open)
                stream.in_header = false;
            stream.line_open = false;
            if (stream.remaining >= 0 && !stream.in_header) {
                if (stream.remaining == 0) {
                    last_line_stored = true;
                    break;
                }
                --stream.remaining;
            }
            continue;
        }
        if (c == '.' && !stream.line_open) {
            ++at;
            *room.next++ = '.';
            *room.next++ = '.';
            stream.line_open = true;
            continue;
        }
        // A run of bytes sent as they are, as far as the room goes.
        std::size_t length = plain_run(at, std::min(static_cast<std::size_t>(end - at),
                                                    static_cast<std::size_t>(room.write_at -
                                                                             room.next)));
        std::memcpy(room.next, at, length);
        room.next += length;
        at += length;
        stream.line_open = true;
    }
    channel::text_stored(room);
    return last_line_stored;
}

// A file gone since the scan, also where a network filesystem finds out only on reading
// (a lazy open), or from another host (a stale handle).
bool is_gone(int error) {
    return error == ENOENT || error == ESTALE;
}

// Reads the next block; a signal that cuts the read short ends the session if it was one
// of ours, else the read is made again.
ssize_t read_block(int fd, char* block) {
    for (;;) {
        ssize_t got = read(fd, block, READ_BLOCK);
        if (got >= 0 || errno != EINTR)
            return got;
        channel::end_if_signalled();
    }
}

void log_read_error() {
    syslog(LOG_ERR, "[%s][%s] error reading message file: %m", settings.remote_host,
           settings.user);
}

// A message file open for streaming, with the first block read.
struct OpenedFile {
    int fd = -1;           // -1: nothing to send
    bool gone = false;     // with fd -1: the file is gone, and may be in cur/
    std::size_t got = 0;   // bytes of the first block
};

// Opens a message file and reads its first block. Opened without blocking: a FIFO put in
// its place would block the open until a writer came, with no time-out armed. Only a
// regular file is a message, as at the scan; a FIFO, device or directory answers as a
// missing one. A file that is there but cannot be opened or read is logged.
OpenedFile open_message_file(const char* path, char* block) {
    OpenedFile opened;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        opened.gone = is_gone(errno);
        if (!opened.gone) {
            LoggedName shown;
            syslog(LOG_ERR, "[%s][%s] unable to open message file %s/%s: %m",
                   settings.remote_host, settings.user, logged_maildir(),
                   logged_name(path, shown));
        }
        return opened;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        opened.gone = is_gone(errno);
    } else if (S_ISREG(status.st_mode) && fcntl(fd, F_SETFL, 0) == 0) {
        ssize_t got = read_block(fd, block);
        if (got >= 0) {
            opened.fd = fd;
            opened.got = static_cast<std::size_t>(got);
            return opened;
        }
        opened.gone = is_gone(errno);
        if (!opened.gone)
            log_read_error();
    }
    close(fd);
    return opened;
}

// Opens the file of message index; one that left new/ is looked for in cur/, where
// another session may have moved it since the scan.
OpenedFile open_message(int index, char* block) {
    const char* path = message_path(index);
    if (path == nullptr)
        return {};
    OpenedFile opened = open_message_file(path, block);
    if (!opened.gone || !(message_table.entries[index]->flags & MSG_IN_NEW))
        return opened;
    MovedSearch search;
    start_moved_search(search, &index, 1);
    int found;
    char moved[CUR_PATH_SIZE];
    if (next_moved(search, found, moved))
        opened = open_message_file(moved, block);
    (void)end_moved_search(search);  // a cur/ that cannot be read is logged; none found
    return opened;
}

[[noreturn]] void end_on_read_error() {
    log_read_error();
    // The client must not take a cut-off message for a whole one: no closing line.
    channel::abort_session("message read error");
}

// Sends the file from its first block, got bytes at block, on.
void stream_file(const OpenedFile& opened, char* block, int line_count) {
    Stream stream{false, true, line_count};
    channel::begin_output();
    std::size_t got = opened.got;
    while (got > 0 && !stream_block(stream, block, block + got)) {
        // The file is read with no time-out armed: only writes to the client are timed.
        channel::pause_output();
        ssize_t next = read_block(opened.fd, block);
        if (next < 0)
            end_on_read_error();
        got = static_cast<std::size_t>(next);
    }
    // A last line without LF is ended before the closing line.
    channel::end_output(stream.line_open ? "\r\n.\r\n" : ".\r\n");
}

}  // namespace

bool send_message(int index, int line_count, Announce announce) {
    char block[READ_BLOCK];
    OpenedFile opened = open_message(index, block);
    if (opened.fd < 0)
        return false;
    announce();
    stream_file(opened, block, line_count);
    close(opened.fd);
    return true;
}

}  // namespace maildir
