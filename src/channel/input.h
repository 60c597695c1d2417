// Client input: command lines read with read(2) from descriptor 0 into a buffer of the
// channel's own, each wait under the time-out. Nothing else reads the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace channel {

using Clock = std::chrono::steady_clock;

// What bounds the waits for input: each read waits at most timeout seconds (at least 1)
// and, with a deadline, none waits past it, counted in whole seconds as alarm counts them,
// so up to a second late. Once the deadline has passed, the next read_line or
// input_begins_with ends the session as a time-out, even with input at hand.
struct ReadLimit {
    int timeout;
    std::optional<Clock::time_point> deadline;
};

// A line that read_line left in the LineBuffer: its bytes up to and including its LF
// (NUL bytes among them), then a NUL. whole: it ends with LF; a longer line comes in
// pieces of LINE_BUFFER_SIZE - 1 bytes, and the last piece of input may lack its LF.
struct InputLine {
    std::size_t length;
    bool whole;
};

// Reads the next line into the LineBuffer, each read within limit. Does not return at the
// end of input or on a read error: logs "[%s] end of line from client" or "[%s] unable to
// read from client: %m" at LOG_ERR and aborts the session with "client read error"; a
// time-out or broken pipe ends it as such.
InputLine read_line(const ReadLimit& limit);

// Whether the input begins with prefix, as far as it has arrived. While the bytes that
// arrived are a shorter start of prefix and at least `settled` long, waits (each read
// within limit) for the rest. Reads at least once; consumes nothing.
bool input_begins_with(std::string_view prefix, std::size_t settled, const ReadLimit& limit);

// Wipes every byte of input handed out so far, and what is left of earlier reads, from
// the channel's buffer; input not yet handed out (commands sent ahead) stays.
void forget_consumed_input();

// Starts the input afresh (a new session in the same process, as a fuzzer runs them).
void reset_input();

}  // namespace channel
