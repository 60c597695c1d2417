// Client input: lines cut from a buffer of the channel's own, filled with read(2).
// A line is at most LINE_BUFFER_SIZE - 1 bytes; the end of input and a read error are
// final, and the session ends there.
#include "channel/input.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "settings.h"

namespace channel {

namespace {

// Room for several command lines sent ahead, and always for a whole line after the
// unread bytes are moved to the front.
inline constexpr std::size_t INPUT_BUFFER_SIZE = 4096;
inline constexpr std::size_t LONGEST_PIECE = LINE_BUFFER_SIZE - 1;
static_assert(INPUT_BUFFER_SIZE >= 2 * LONGEST_PIECE);

struct ClientInput {
    std::array<char, INPUT_BUFFER_SIZE> buffer{};
    std::size_t start = 0;  // first byte not yet handed out
    std::size_t end = 0;    // end of the bytes read
    bool ended = false;     // read gave 0: nothing more will come
    int error = 0;          // read failed with this errno: nothing more will be read
};

constinit ClientInput input{};

std::size_t unread() {
    return input.end - input.start;
}

// Ends the session as a time-out once the deadline of limit has passed.
void end_past_deadline(const ReadLimit& limit) {
    if (limit.deadline && Clock::now() >= *limit.deadline)
        end_on_timeout();
}

// The seconds of the alarm for the next read: the time-out, and no more than is left
// before the deadline, rounded up so that no read ends before it (and never 0, which would
// arm nothing).
unsigned read_alarm(const ReadLimit& limit) {
    auto seconds = static_cast<std::chrono::seconds::rep>(std::max(limit.timeout, 1));
    if (limit.deadline) {
        auto left = *limit.deadline - Clock::now();
        if (left <= Clock::duration::zero())
            end_on_timeout();
        seconds = std::min(seconds, std::chrono::ceil<std::chrono::seconds>(left).count());
    }
    return static_cast<unsigned>(seconds);
}

// One read of descriptor 0 within limit into the free room. False at the end of input or
// after a read error, both of which stay.
bool fill(const ReadLimit& limit) {
    if (input.ended || input.error != 0)
        return false;
    if (input.end == input.buffer.size()) {
        std::memmove(input.buffer.data(), input.buffer.data() + input.start, unread());
        input.end -= input.start;
        input.start = 0;
    }
    for (;;) {
        alarm(read_alarm(limit));
        ssize_t got = read(0, input.buffer.data() + input.end, input.buffer.size() - input.end);
        int saved = errno;
        alarm(0);
        if (got > 0) {
            input.end += static_cast<std::size_t>(got);
            end_if_signalled();  // the time-out ran out as the bytes came: it still counts
            return true;
        }
        if (got == 0) {
            input.ended = true;
            return false;
        }
        // Interrupted by the time-out or a broken pipe: that ends the session here.
        end_if_signalled();
        if (saved != EINTR) {
            input.error = saved;
            return false;
        }
    }
}

[[noreturn]] void end_on_read_failure() {
    if (input.error != 0) {
        errno = input.error;
        syslog(LOG_ERR, "[%s] unable to read from client: %m", settings.remote_host);
    } else {
        syslog(LOG_ERR, "[%s] end of line from client", settings.remote_host);
    }
    abort_session("client read error");
}

}  // namespace

InputLine read_line(const ReadLimit& limit) {
    end_past_deadline(limit);
    for (;;) {
        const char* at = input.buffer.data() + input.start;
        std::size_t available = std::min(unread(), LONGEST_PIECE);
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', available));
        // A line ends at its LF, at the buffer's limit, or with the last bytes of input.
        bool last_bytes = (input.ended || input.error != 0) && unread() > 0;
        if (lf != nullptr || available == LONGEST_PIECE || (last_bytes && input.error == 0)) {
            std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - at) + 1 : available;
            char* line = line_buffer.text.data();
            std::memcpy(line, at, length);
            line[length] = '\0';
            input.start += length;
            if (input.start == input.end)
                input.start = input.end = 0;
            return InputLine{length, lf != nullptr};
        }
        // A read error loses a line begun before it, as it stops the session.
        if (!fill(limit) && (input.error != 0 || unread() == 0))
            end_on_read_failure();
    }
}

bool input_begins_with(std::string_view prefix, std::size_t settled, const ReadLimit& limit) {
    end_past_deadline(limit);
    if (unread() == 0 && !fill(limit))
        return false;
    for (;;) {
        std::string_view arrived(input.buffer.data() + input.start,
                                 std::min(unread(), prefix.size()));
        if (prefix.substr(0, arrived.size()) != arrived)
            return false;
        if (arrived.size() == prefix.size())
            return true;
        if (arrived.size() < settled || !fill(limit))
            return false;
    }
}

void forget_consumed_input() {
    explicit_bzero(input.buffer.data(), input.start);
    explicit_bzero(input.buffer.data() + input.end, input.buffer.size() - input.end);
}

void reset_input() {
    input = {};
}

}  // namespace channel
