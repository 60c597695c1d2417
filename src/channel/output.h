// Multi-line output: a reply of many lines or a message, gathered in the LineBuffer.
// Callers begin, add lines or text, and end; the fill, the write time-out's arming and
// the holding of segments are this file's alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace channel {

// Starts a multi-line reply with nothing pending. Until end_output, the LineBuffer holds
// the pending output and nothing else may use it.
void begin_output();

// Appends text and CR LF, writing the pending lines first when the new one would not fit:
// each write carries whole lines and fewer than LINE_BUFFER_SIZE bytes. A text of 1022
// characters or more is cut to 1021. Traced as "out: %s" in debug mode.
void add_line(std::string_view text);

// Where a line of at most longest characters (at least 1) can be composed in place, at
// the end of the pending output, when add_line would store any such line without a write
// first; end_line(length) then ends it with CR LF and counts it. nullptr when a write
// might have to come first, and in debug mode, where add_line traces each line.
char* line_room(std::size_t longest);
void end_line(std::size_t length);

// Message text is stored straight into the pending output, untraced. text_room() gives
// where the next byte goes and where 1018 bytes would wait. Before each store the caller
// tests next < write_at, and else takes the fresh room of write_text(), which writes what
// waits. A store adds two bytes at most (a line end, a doubled dot, kept together), which
// may pass write_at by one, so such writes carry 1018 or 1019 bytes. text_stored()
// counts what was stored up to next.
struct TextRoom {
    char* next;
    char* write_at;
};
TextRoom text_room();
TextRoom write_text(TextRoom room);
void text_stored(TextRoom room);

// Before the caller waits on anything but the client, such as a file read: disarms the
// write time-out that a write of the pending output left armed.
void pause_output();

// Appends tail (at most five bytes) with no write first, writes all that is pending in
// one write, disarms the time-out and lets the held segments go.
void end_output(std::string_view tail = {});

// Writes the first length bytes of the LineBuffer to descriptor 1 in one write under the
// time-out, an alarm of which is disarmed afterwards. A short or failed write ends the
// session.
void write_client(int length);

// Chooses how each write gets the time-out, once the time-out is known: on a blocking
// stream socket (TCP or Unix) the socket's send time-out, set here once; on anything
// else, or where it cannot be set, alarm around the write.
void time_writes();

// Says that the client is on a TCP socket, whose segments a long output may hold.
void note_tcp_client();

}  // namespace channel
