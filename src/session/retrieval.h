// RETR and TOP: their grammar, their charges and the reply around the message stream.
#pragma once

#include <cstdio>

#include "session/protocol.h"

namespace session {

// Sends "+OK", the message in file (whole, or its header and line_count body lines) and
// ".", traced in debug mode as "out: <message contents>" and "out: .". Closes file.
void send_message_file(std::FILE* file, int line_count);

// RETR and TOP (line.word tells which) in TRANSACTION state. Argument failures charge;
// "-ERR no such message" (the file is gone since the scan, or no regular file any more)
// and a sent message do not.
Charge cmd_retr(const CommandLine& line, ProtocolState& state);

}  // namespace session
