// STAT, LIST, UIDL, DELE and RSET.
// They work on the MessageTable only; nothing reaches the disk before QUIT.
#pragma once

#include "session/arguments.h"
#include "session/protocol.h"

namespace session {

// Adds "<prefix><number> <size>" or, for UIDL, "<prefix><number> <uid>" to the
// multi-line output under way.
void format_list_line(int index, bool uidl, const char* prefix);

// Each in TRANSACTION state. A refused argument charges, except DELE's, which is free like
// every reply that carries out the command.
Charge cmd_stat(const CommandLine& line, ProtocolState& state);
// LIST and UIDL (line.word tells which), with or without a message number.
Charge cmd_list(const CommandLine& line, ProtocolState& state);
Charge cmd_dele(const CommandLine& line, ProtocolState& state);
// Unmarks every message and answers with the mailbox report.
Charge cmd_rset(const CommandLine& line, ProtocolState& state);

}  // namespace session
