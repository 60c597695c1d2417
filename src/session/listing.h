// STAT, LIST, UIDL, DELE, RSET and the message-number grammar that RETR and TOP share.
// They work on the MessageTable only; nothing reaches the disk before QUIT.
#pragma once

#include <optional>
#include <string_view>

#include "session/command_loop.h"

namespace session {

enum class FurtherArg { FORBIDDEN, REQUIRED };

struct MessageArg {
    int index;                 // message number minus 1
    std::string_view further;  // what follows the number and its spaces; empty for none
};

// Reads a message number (RFC 1939 section 5) and checks it against the table. On
// failure sends its one "-ERR" reply and returns nothing; never charges.
std::optional<MessageArg> parse_message_arg(std::string_view argument, FurtherArg rule);

// The UID of a name: up to the first colon at or after its second character.
std::string_view message_uid(const char* name);

// Adds "<prefix><number> <size>" or, for UIDL, "<prefix><number> <uid>" to the
// multi-line output under way.
void format_list_line(int index, bool uidl, const char* prefix);

Charge cmd_stat(std::string_view argument);
// LIST and UIDL, with or without a message number.
Charge cmd_list(std::string_view argument, bool uidl);
Charge cmd_dele(std::string_view argument);
Charge cmd_rset(std::string_view argument);

}  // namespace session
