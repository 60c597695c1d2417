// Output to the client: every byte leaves through write_client on descriptor 1, never stdio.
// Each function either succeeds or ends the process through abort_session.
#pragma once

#include <cstddef>
#include <string_view>

namespace channel {

// Formats one reply into the LineBuffer and sends it with CR LF in a single write.
// Traced as "out: %s" in debug mode. Returns only when the whole line was written.
[[gnu::format(printf, 1, 2)]] void send_reply(const char* format, ...);

// Appends one line and CR LF to the pending multi-line output at out_fill, writing the
// pending lines first when the new one would not fit. Arguments must not point into
// the LineBuffer. Traced as "out: %s" when gathered.
[[gnu::format(printf, 1, 2)]] void buffer_line(const char* format, ...);

// buffer_line for a line already composed, with no formatting: what long listings use.
// A text of 1022 characters or more is cut to 1021, as buffer_line cuts it.
void buffer_text(std::string_view text);

// Where a line of at most longest characters (at least 1) can be composed in place, at
// the end of the pending output, when buffer_text would store any such line without a
// write first; end_line(length) then ends it with CR LF and counts it. nullptr when a
// write might have to come first, and in debug mode, where buffer_text traces each line.
char* line_room(std::size_t longest);
void end_line(std::size_t length);

// Writes the pending multi-line output, if any, and sets out_fill to 0.
void flush_output();

// Writes the first length bytes of the LineBuffer to descriptor 1 in one write under
// the time-out. A short or failed write ends the session.
void write_client(int length);

// write_client for a reply of many writes: the time-out stays armed afterwards, since
// arming and disarming it costs more than a write. The caller calls disarm_timeout
// before anything that blocks other than the next write.
void write_client_armed(int length);
void disarm_timeout();

// On a TCP client, between hold_segments and release_segments the kernel gathers the
// writes into whole segments rather than sending one for each: for replies of many
// writes, which hold before a write that more follow and release after their last.
// Nothing changes in the bytes or the writes. note_tcp_client says the client is TCP.
void note_tcp_client();
void hold_segments();
void release_segments();

}  // namespace channel
