// Message files: opening one for RETR and TOP, and streaming it with the byte rules.
// Message data goes out through the LineBuffer in writes of 1018 or 1019 bytes.
#include "maildir/message_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>

#include "channel/abort.h"
#include "channel/output.h"
#include "maildir/message_table.h"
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
