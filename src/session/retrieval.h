// RETR and TOP: their grammar, their charges and the reply around the message stream.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

#include "session/command_loop.h"

namespace session {

// Reads TOP's line count from cursor and leaves there what follows it and its spaces.
// A count past 32 bits is maildir::NO_LIMIT. On failure sends its one "-ERR" reply.
std::optional<int> parse_line_count(std::string_view& cursor);

// Sends "+OK", the message in file (whole, or its header and line_count body lines) and
// ".", traced in debug mode as "out: <message contents>" and "out: .". Closes file.
void send_message_file(std::FILE* file, int line_count);

// RETR (is_top false) and TOP in TRANSACTION state. Argument failures charge;
// "-ERR no such message" (the file is gone since the scan, or no regular file any more)
// and a sent message do not.
Charge cmd_retr(std::string_view argument, bool is_top);

}  // namespace session
