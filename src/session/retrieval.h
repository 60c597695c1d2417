// RETR and TOP: their grammar, their charges and the reply around the message stream.
#pragma once

#include "session/protocol.h"

namespace session {

// RETR and TOP (line.word tells which) in TRANSACTION state: "+OK", the message (whole, or
// its header and the given count of body lines) and ".", traced in debug mode as
// "out: +OK", "out: <message contents>" and "out: .". Argument failures charge; "-ERR no
// such message" (the file is gone since the scan, no regular file any more, or unreadable
// before its first byte) and a sent message do not.
Charge cmd_retr(const CommandLine& line, ProtocolState& state);

}  // namespace session
