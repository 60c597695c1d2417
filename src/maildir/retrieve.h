// RETR and TOP: argument checks and the streaming of a message file (RFC 1939 section 7).
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "session/command_loop.h"

namespace maildir {

inline constexpr int NO_LIMIT = -1;

// Reads TOP's line count from cursor and leaves there what follows it and its spaces.
// A count past 32 bits is NO_LIMIT. On failure sends its one "-ERR" reply.
std::optional<int> parse_line_count(std::string_view& cursor);

// Sends "+OK", the file with CRs dropped, LFs as CR LF and leading dots doubled, then
// ".". With a line count stops after the header and that many body lines. Closes file.
// A read error is logged and ends the session without the closing line.
void send_message_file(std::FILE* file, int line_count);

// RETR (is_top false) and TOP in TRANSACTION state. Argument failures charge;
// "-ERR no such message" (the file is gone since the scan, or no regular file any more)
// and a sent message do not.
session::Charge cmd_retr(std::string_view argument, bool is_top);

}  // namespace maildir
