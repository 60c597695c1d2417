// Text from outside (a client's line, a file name) made safe for a log line or a listing.
// One form for every byte that needs it, "\xHH", so the same input always reads the same.
#pragma once

#include <cstddef>
#include <string_view>

// Which bytes are written as they are: printable ASCII (0x20 to 0x7E) for log text, and
// without the space (0x21 to 0x7E) where a space would split a field, as in a unique-id.
enum class Kept { PRINTABLE, VISIBLE };

// Whether text holds a byte that escape_text would rewrite.
bool needs_escape(std::string_view text, Kept kept);

// The length text has once escaped.
std::size_t escaped_length(std::string_view text, Kept kept);

// Writes text into out with every byte outside the kept range as "\x" and two lower-case
// hex digits; stops before a byte whose form would not fit room (NUL excluded), and ends
// out with NUL. Returns the length written.
std::size_t escape_text(std::string_view text, Kept kept, char* out, std::size_t room);

// A NUL-terminated copy of text for a log line: text itself when nothing needs escaping,
// else an escaped copy from the heap (nullptr without memory). Never freed: it lives as
// long as the session that logs it.
const char* loggable(const char* text);
