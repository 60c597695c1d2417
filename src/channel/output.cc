// Multi-line output and the one timed write beneath every reply.
// Everything for the client leaves through write_client, never through stdio.
#include "channel/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "settings.h"

namespace channel {

namespace {

// Text plus CR LF must fit the buffer: a line gets at most 1021 bytes, NUL excluded.
constexpr int TEXT_ROOM = 1022;
static_assert(TEXT_ROOM + 2 == LINE_BUFFER_SIZE);

// Message text is written once this much waits. A store adds two bytes at most and
// happens only below it, so the fill stays at 1019 or less; the tail adds five more.
constexpr int WRITE_AT = 1018;
static_assert(WRITE_AT - 1 + 2 + 5 <= static_cast<int>(LINE_BUFFER_SIZE));

// A write that follows the last arming of the time-out within this time leaves it as it
// is: the write still gets the time-out, less this at most, and a reply of many writes
// costs a few alarm calls instead of one a write, which cost as much as the writes.
constexpr std::int64_t REARM_AFTER_NS = 10'000'000;

// The state of the output to the client across calls.
struct Output {
    int fill = 0;               // bytes of pending output at the start of the LineBuffer
    std::int64_t armed_at = 0;  // when a write last armed the time-out; 0 while disarmed
    // On a TCP client, while a reply of many writes is under way, the kernel fills whole
    // segments from the writes instead of sending one segment for each.
    bool tcp_client = false;
    bool segments_held = false;
    // Descriptor 1 is a blocking stream socket whose send time-out bounds each write, so
    // that the writes need no alarm.
    bool socket_timed = false;
};

constinit Output output{};

std::int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void hold_segments() {
    if (output.tcp_client && !output.segments_held) {
        int on = 1;
        output.segments_held = setsockopt(1, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
}

void release_segments() {
    if (output.segments_held) {
        int off = 0;
        (void)setsockopt(1, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        output.segments_held = false;
    }
}

// Whether a write that the send time-out cut short ran out of time, not into a broken
// connection: the kernel returns what it took either way. A connection reset or closed by
// the peer shows as an error or hang-up; a full one only waits for room.
bool ran_out_of_time() {
    pollfd connection{1, POLLOUT, 0};
    return poll(&connection, 1, 0) >= 0 && (connection.revents & (POLLERR | POLLHUP)) == 0;
}

// A write under the socket's send time-out, which the kernel counts for the whole call:
// nothing taken in time fails with EAGAIN, a part taken comes back short. Both are the
// time-out, as SIGALRM would have made them. EINTR with no signal of ours comes from a
// stop and continue, which with no send time-out would restart the call.
void write_client_on_socket(int length) {
    for (;;) {
        ssize_t written = write(1, line_buffer.text.data(), length);
        if (written == length)
            return;
        int error = errno;
        end_if_signalled();  // SIGPIPE: the peer is gone
        if (written < 0 && error == EINTR)
            continue;
        bool timed_out = written < 0 ? error == EAGAIN || error == EWOULDBLOCK
                                     : ran_out_of_time();
        if (timed_out)
            end_on_timeout();
        abort_session("client write error");
    }
}

// The write of a reply of many writes. On a socket the kernel times it; otherwise arming
// and disarming the alarm costs more than a write, so it stays armed afterwards.
void write_client_armed(int length) {
    if (output.socket_timed) {
        write_client_on_socket(length);
        return;
    }
    std::int64_t now = monotonic_ns();
    if (output.armed_at == 0 || now - output.armed_at >= REARM_AFTER_NS) {
        alarm(settings.timeout);
        output.armed_at = now;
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
    output.armed_at = 0;
    end_if_signalled();
}

// Writes the pending output of a reply that goes on; the time-out stays armed for the
// next write, and end_output disarms it.
void write_pending() {
    int length = output.fill;
    output.fill = 0;
    hold_segments();
    write_client_armed(length);
}

}  // namespace

void write_client(int length) {
    write_client_armed(length);
    if (!output.socket_timed)
        disarm_timeout();
}

void note_tcp_client() {
    output.tcp_client = true;
}

void time_writes() {
    output.socket_timed = false;
    int type = 0;
    socklen_t length = sizeof type;
    // Only a blocking stream socket waits in write for room and then returns what it took;
    // on a non-blocking one a full buffer would look like the time-out at once.
    if (getsockopt(1, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return;
    int flags = fcntl(1, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) != 0)
        return;
    timeval limit{settings.timeout, 0};
    output.socket_timed = setsockopt(1, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

void begin_output() {
    output.fill = 0;
}

void add_line(std::string_view text) {
    int length = static_cast<int>(std::min(text.size(), std::size_t{TEXT_ROOM - 1}));
    if (length < 1)
        return;
    // Test before storing: a line that would reach TEXT_ROOM goes behind a write of the
    // pending lines, and more than 1020 pending bytes leave no room for any line.
    if (output.fill > 1020 || output.fill + length >= TEXT_ROOM)
        write_pending();
    char* start = line_buffer.text.data() + output.fill;
    std::memcpy(start, text.data(), static_cast<std::size_t>(length));
    if (settings.debug)
        syslog(LOG_DEBUG, "out: %.*s", length, start);
    start[length] = '\r';
    start[length + 1] = '\n';
    output.fill += length + 2;
}

char* line_room(std::size_t longest) {
    // Below this, neither test of add_line can hold for a line up to longest.
    if (settings.debug || output.fill + longest >= TEXT_ROOM)
        return nullptr;
    return line_buffer.text.data() + output.fill;
}

void end_line(std::size_t length) {
    char* start = line_buffer.text.data() + output.fill;
    start[length] = '\r';
    start[length + 1] = '\n';
    output.fill += static_cast<int>(length) + 2;
}

TextRoom text_room() {
    char* start = line_buffer.text.data();
    return TextRoom{start + output.fill, start + WRITE_AT};
}

TextRoom write_text(TextRoom room) {
    text_stored(room);
    write_pending();
    return text_room();
}

void text_stored(TextRoom room) {
    output.fill = static_cast<int>(room.next - line_buffer.text.data());
}

void pause_output() {
    if (output.armed_at != 0)
        disarm_timeout();
}

void end_output(std::string_view tail) {
    if (!tail.empty())
        std::memcpy(line_buffer.text.data() + output.fill, tail.data(), tail.size());
    int length = output.fill + static_cast<int>(tail.size());
    output.fill = 0;
    if (length == 0)
        return;
    write_client(length);
    release_segments();
}

}  // namespace channel
