// The message-number and line-count grammar: digits only, of any length, then a space or
// the end. A refusal is one "-ERR" reply sent where the fault is found.
#include "session/arguments.h"

#include <charconv>
#include <cstdint>

#include "channel/reply.h"
#include "maildir/message_file.h"
#include "maildir/message_table.h"

namespace session {

namespace {

// Numbers are read in full however long, and saturate here: above any message number
// and any line count that limits TOP.
constexpr std::uint64_t SATURATED = std::uint64_t{INT32_MAX} + 1;

// Reads the decimal number at the start of text and the spaces after it, leaving the rest
// in text. Refuses an empty text, one that does not start with a digit, and digits
// followed by anything but a space.
std::optional<std::uint64_t> read_number(std::string_view& text) {
    if (text.empty()) {
        channel::send_reply("-ERR argument expected");
        return std::nullopt;
    }
    if (text[0] < '0' || text[0] > '9') {
        channel::send_reply("-ERR number expected");
        return std::nullopt;
    }
    const char* end = text.data() + text.size();
    std::uint64_t number = 0;
    auto [stop, error] = std::from_chars(text.data(), end, number);
    if (error == std::errc::result_out_of_range || number > SATURATED)
        number = SATURATED;
    if (stop != end && *stop != ' ') {
        channel::send_reply("-ERR syntax error");
        return std::nullopt;
    }
    while (stop != end && *stop == ' ')
        ++stop;
    // Not substr: its range check, which cannot fail here, would be all that ties the
    // server to the C++ runtime library, and loading that costs every session.
    text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
    return number;
}

}  // namespace

std::optional<MessageArg> parse_message_arg(std::string_view argument, FurtherArg rule) {
    const maildir::MessageTable& table = maildir::message_table;
    std::string_view further = argument;
    std::optional<std::uint64_t> number = read_number(further);
    if (!number)
        return std::nullopt;
    if (*number == 0 || *number > static_cast<std::uint64_t>(table.count)) {
        channel::send_reply("-ERR no such message");
        return std::nullopt;
    }
    int index = static_cast<int>(*number - 1);
    if (table.entries[index]->flags & maildir::MSG_DELETED) {
        channel::send_reply("-ERR message deleted");
        return std::nullopt;
    }
    if (rule == FurtherArg::FORBIDDEN && !further.empty()) {
        channel::send_reply("-ERR unexpected argument");
        return std::nullopt;
    }
    if (rule == FurtherArg::REQUIRED && further.empty()) {
        channel::send_reply("-ERR argument expected");
        return std::nullopt;
    }
    return MessageArg{index, further};
}

std::optional<int> parse_line_count(std::string_view& cursor) {
    std::optional<std::uint64_t> count = read_number(cursor);
    if (!count)
        return std::nullopt;
    return *count == SATURATED ? maildir::NO_LIMIT : static_cast<int>(*count);
}

}  // namespace session
