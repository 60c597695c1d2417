// Replies, multi-line output and the one timed write beneath them.
// Everything for the client leaves through write_client, never through stdio.
#include "channel/reply.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "settings.h"

namespace channel {

constinit LineBuffer line_buffer{};

namespace {

// Text plus CR LF must fit the buffer: the text gets at most 1021 bytes, NUL excluded.
constexpr int TEXT_ROOM = 1022;
static_assert(TEXT_ROOM + 2 == LINE_BUFFER_SIZE);

// vsnprintf into the buffer at start with the room left before TEXT_ROOM; returns the
// length the whole text needs, or -1 on a formatting failure.
int format_at(int start, const char* format, va_list args) {
    return std::vsnprintf(line_buffer.text.data() + start, TEXT_ROOM - start, format, args);
}

// A write that follows the last arming of the time-out within this time leaves it as it
// is: the write still gets the time-out, less this at most, and a reply of many writes
// costs a few alarm calls instead of one a write, which cost as much as the writes.
constexpr std::int64_t REARM_AFTER_NS = 10'000'000;

// When write_client_armed last armed the time-out; 0 while it is disarmed.
std::int64_t armed_at = 0;

std::int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Set while a reply of many writes is under way on a TCP socket: the kernel then fills
// whole segments from the writes instead of sending one segment for each.
bool tcp_client = false;
bool segments_held = false;

}  // namespace

void note_tcp_client() {
    tcp_client = true;
}

void hold_segments() {
    if (tcp_client && !segments_held) {
        int on = 1;
        segments_held = setsockopt(1, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
}

void release_segments() {
    if (segments_held) {
        int off = 0;
        (void)setsockopt(1, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        segments_held = false;
    }
}

void write_client_armed(int length) {
    std::int64_t now = monotonic_ns();
    if (armed_at == 0 || now - armed_at >= REARM_AFTER_NS) {
        alarm(settings.timeout);
        armed_at = now;
    }
    ssize_t written = write(1, line_buffer.text.data(), length);
    if (written != length) {
        // A write cut short by SIGALRM or refused after SIGPIPE is reported as that signal.
        end_if_signalled();
        abort_session("client write error");
    }
    end_if_signalled();
}

void disarm_timeout() {
    alarm(0);
    armed_at = 0;
    end_if_signalled();
}

void write_client(int length) {
    write_client_armed(length);
    disarm_timeout();
}

void send_reply(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = format_at(0, format, args);
    va_end(args);
    // No reply of the server comes near the limit; a longer one is cut rather than split.
    if (length < 0)
        length = 0;
    if (length >= TEXT_ROOM)
        length = TEXT_ROOM - 1;
    if (settings.debug)
        syslog(LOG_DEBUG, "out: %s", line_buffer.text.data());
    line_buffer.text[length] = '\r';
    line_buffer.text[length + 1] = '\n';
    write_client(length + 2);
}

namespace {

// Writes the pending lines of a multi-line reply that goes on: the time-out stays armed
// for the next write, and the flush_output that ends every such reply disarms it.
void write_pending() {
    int length = line_buffer.out_fill;
    line_buffer.out_fill = 0;
    hold_segments();
    write_client_armed(length);
}

}  // namespace

void buffer_line(const char* format, ...) {
    // Formatted apart, then gathered by the one chunking rule of buffer_text.
    char text[TEXT_ROOM];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        return;
    buffer_text(std::string_view(text, std::min(static_cast<std::size_t>(length),
                                                sizeof text - 1)));
}

void buffer_text(std::string_view text) {
    int length = static_cast<int>(std::min(text.size(), std::size_t{TEXT_ROOM - 1}));
    if (length < 1)
        return;
    // Test before storing: a line that would reach TEXT_ROOM goes behind a write of the
    // pending lines, and more than 1020 pending bytes leave no room for any line.
    if (line_buffer.out_fill > 1020 || line_buffer.out_fill + length >= TEXT_ROOM)
        write_pending();
    char* start = line_buffer.text.data() + line_buffer.out_fill;
    std::memcpy(start, text.data(), static_cast<std::size_t>(length));
    if (settings.debug)
        syslog(LOG_DEBUG, "out: %.*s", length, start);
    start[length] = '\r';
    start[length + 1] = '\n';
    line_buffer.out_fill += length + 2;
}

char* line_room(std::size_t longest) {
    // Below this, neither test of buffer_text can hold for a line up to longest.
    if (settings.debug || line_buffer.out_fill + longest >= TEXT_ROOM)
        return nullptr;
    return line_buffer.text.data() + line_buffer.out_fill;
}

void end_line(std::size_t length) {
    char* start = line_buffer.text.data() + line_buffer.out_fill;
    start[length] = '\r';
    start[length + 1] = '\n';
    line_buffer.out_fill += static_cast<int>(length) + 2;
}

void flush_output() {
    if (line_buffer.out_fill == 0)
        return;
    int length = line_buffer.out_fill;
    line_buffer.out_fill = 0;
    write_client(length);
    release_segments();
}

}  // namespace channel
