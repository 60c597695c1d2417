// Message files: opening one for RETR and TOP, and streaming it with the byte rules.
// Message data goes out through the LineBuffer in writes of 1018 or 1019 bytes.
#include "maildir/message_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "maildir/message_table.h"
#include "settings.h"

namespace maildir {

namespace {

// A store adds two bytes at most and happens only below this fill, so fill stays at
// 1019 or less in the loop; the finish adds five more at most.
constexpr int WRITE_AT = 1018;
static_assert(WRITE_AT - 1 + 2 + 5 <= static_cast<int>(channel::LINE_BUFFER_SIZE));

// The file is read in blocks, not byte by byte through the stream; TOP reads at most
// one block past its last line.
constexpr std::size_t READ_BLOCK = 16384;

// A message on its way out: fill bytes wait at the start of out, the LineBuffer.
struct Stream {
    char* out;
    int fill;
    bool line_open;      // a character of the current line has been stored
    bool in_header;      // no empty line stored yet
    int remaining;       // body lines still to send; negative for no limit
    bool timeout_armed;  // left armed by the last write, to be disarmed before a read
};

// The test made before every store: once 1018 bytes wait they go out first.
void make_room(Stream& stream) {
    if (stream.fill >= WRITE_AT) {
        channel::hold_segments();
        channel::write_client_armed(stream.fill);
        stream.fill = 0;
        stream.timeout_armed = true;
    }
}

// Streams the bytes of [at, end); true once TOP has stored its last line. CRs are
// dropped before any other rule looks at a byte.
bool stream_block(Stream& stream, const char* at, const char* end) {
    char* out = stream.out;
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
            make_room(stream);
            out[stream.fill++] = '\r';
            out[stream.fill++] = '\n';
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
            make_room(stream);
            out[stream.fill++] = '.';
            out[stream.fill++] = '.';
            stream.line_open = true;
            continue;
        }
        // A run of bytes stored as they are, copied up to the next write at a time.
        const char* run_end = std::min(next(next_lf, '\n'), next(next_cr, '\r'));
        while (at < run_end) {
            make_room(stream);
            std::size_t room = static_cast<std::size_t>(WRITE_AT - stream.fill);
            std::size_t length = std::min(room, static_cast<std::size_t>(run_end - at));
            std::memcpy(out + stream.fill, at, length);
            stream.fill += static_cast<int>(length);
            at += length;
        }
        stream.line_open = true;
    }
    return false;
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
    std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
    // Only a regular file is a message, as at the scan.
    struct stat status;
    if (file != nullptr && (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))) {
        std::fclose(file);
        file = nullptr;
    }
    return file;
}

void stream_message(std::FILE* file, int line_count) {
    Stream stream{channel::line_buffer.text.data(), 0, false, true, line_count, false};
    char block[READ_BLOCK];
    bool done = false;
    while (!done) {
        // The file is read with no time-out armed: only writes to the client are timed.
        if (stream.timeout_armed) {
            channel::disarm_timeout();
            stream.timeout_armed = false;
        }
        std::size_t got = fread_unlocked(block, 1, sizeof block, file);
        if (got == 0)
            break;
        done = stream_block(stream, block, block + got);
    }
    if (std::ferror(file))
        end_on_read_error();
    char* out = stream.out;
    if (stream.line_open) {
        out[stream.fill++] = '\r';
        out[stream.fill++] = '\n';
    }
    out[stream.fill++] = '.';
    out[stream.fill++] = '\r';
    out[stream.fill++] = '\n';
    channel::write_client(stream.fill);
    channel::release_segments();
}

}  // namespace maildir
