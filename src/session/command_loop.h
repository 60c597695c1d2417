// The command loop: read, line end, trace, split, the command table and the junk budget.
#pragma once

#include <string_view>

#include "session/protocol.h"

namespace session {

// Charged commands a session may send; nothing raises it.
inline constexpr int JUNK_BUDGET = 50;

// Cuts one LF, then one CR, from the end of the NUL-terminated line; returns its length.
int strip_line_end(char* line);

// Lowercases the command word of a stripped line up to the first space, ends it with
// a NUL and finds the argument.
CommandLine split_command(char* line, int length);

// Answers one split line through its handler, or itself (the state gate, unknown words);
// returns whether the reply charges the junk budget. QUIT does not return.
Charge dispatch(const CommandLine& line, ProtocolState& state);

// Serves commands until the session ends: QUIT, the junk limit, a failed login and every
// read or write failure end the process from within.
[[noreturn]] void run_command_loop(ProtocolState state);

}  // namespace session
