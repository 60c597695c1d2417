// The arguments of the message commands: message numbers (RFC 1939 section 5), which
// RETR, TOP, LIST, UIDL and DELE take, and TOP's line count.
#pragma once

#include <optional>
#include <string_view>

namespace session {

enum class FurtherArg { FORBIDDEN, REQUIRED };

struct MessageArg {
    int index;                 // message number minus 1
    std::string_view further;  // what follows the number and its spaces; empty for none
};

// Reads a message number and checks it against the table. On failure sends its one
// "-ERR" reply and returns nothing; never charges.
std::optional<MessageArg> parse_message_arg(std::string_view argument, FurtherArg rule);

// Reads TOP's line count from cursor and leaves there what follows it and its spaces.
// A count past 32 bits is maildir::NO_LIMIT. On failure sends its one "-ERR" reply.
std::optional<int> parse_line_count(std::string_view& cursor);

}  // namespace session
