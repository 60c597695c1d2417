// The listing and deletion commands.
// Check everything first, change the table afterwards: a refusal leaves it as it was.
#include "session/listing.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "channel/line_buffer.h"
#include "channel/output.h"
#include "channel/reply.h"
#include "maildir/message_table.h"
#include "maildir/unique_id.h"

namespace session {

namespace {

// Room for the longest prefix passed ("+OK "), a message number and a space.
constexpr std::size_t PREFIX_ROOM = sizeof "+OK " - 1;
constexpr std::size_t HEAD_ROOM = PREFIX_ROOM + 11 + 1;
constexpr std::size_t SIZE_ROOM = 20;
// The longest UIDL line, with a number of ten digits (count is an int), is one that
// add_line sends whole: 1021 characters before its CR LF.
static_assert(PREFIX_ROOM + 10 + 1 + maildir::UID_ROOM + 2 == channel::LINE_BUFFER_SIZE - 1);

// Composes "<prefix><number> <size or UID>" at line, which has room for it; returns the
// end. Composed by hand: a listing of a large mailbox is a million such lines, and
// printf-style formatting cost more than all the writes that carry them.
char* compose_list_line(char* line, std::string_view prefix, int number, bool uidl,
                        std::string_view uid, long size) {
    std::memcpy(line, prefix.data(), prefix.size());
    char* at = std::to_chars(line + prefix.size(), line + HEAD_ROOM, number).ptr;
    *at++ = ' ';
    if (uidl) {
        std::memcpy(at, uid.data(), uid.size());
        return at + uid.size();
    }
    return std::to_chars(at, at + SIZE_ROOM, size).ptr;
}

}  // namespace

void format_list_line(int index, bool uidl, const char* prefix) {
    const maildir::MessageEntry* entry = maildir::message_table.entries[index];
    std::string_view head(prefix, std::min(std::strlen(prefix), PREFIX_ROOM));
    char uid_text[maildir::UID_SIZE];
    std::string_view uid =
        uidl ? maildir::message_uid(maildir::entry_name(entry), uid_text) : std::string_view();
    long size = static_cast<long>(entry->size);
    // Most lines are composed where they are gathered; the others on the way to it.
    std::size_t longest = HEAD_ROOM + (uidl ? uid.size() : SIZE_ROOM);
    if (char* room = channel::line_room(longest)) {
        char* end = compose_list_line(room, head, index + 1, uidl, uid, size);
        channel::end_line(static_cast<std::size_t>(end - room));
        return;
    }
    char line[HEAD_ROOM + maildir::UID_ROOM];
    char* end = compose_list_line(line, head, index + 1, uidl, uid, size);
    channel::add_line(std::string_view(line, static_cast<std::size_t>(end - line)));
}

Charge cmd_stat(const CommandLine& line, ProtocolState&) {
    if (!line.argument.empty()) {
        channel::send_reply("-ERR unexpected argument");
        return Charge::CHARGED;
    }
    channel::send_reply("+OK %d %ld", maildir::message_table.live_count,
                        maildir::printed_bytes(maildir::message_table.live_bytes));
    return Charge::FREE;
}

Charge cmd_list(const CommandLine& line, ProtocolState&) {
    const maildir::MessageTable& table = maildir::message_table;
    bool uidl = line.word == "uidl";
    if (!line.argument.empty()) {
        std::optional<MessageArg> arg = parse_message_arg(line.argument, FurtherArg::FORBIDDEN);
        if (!arg)
            return Charge::CHARGED;
        channel::begin_output();
        format_list_line(arg->index, uidl, "+OK ");
        channel::end_output();
        return Charge::FREE;
    }
    channel::begin_output();
    channel::add_line("+OK");
    for (int i = 0; i < table.count; ++i) {
        if (!(table.entries[i]->flags & maildir::MSG_DELETED))
            format_list_line(i, uidl, "");
    }
    channel::add_line(".");
    channel::end_output();
    return Charge::FREE;
}

Charge cmd_dele(const CommandLine& line, ProtocolState&) {
    std::optional<MessageArg> arg = parse_message_arg(line.argument, FurtherArg::FORBIDDEN);
    if (!arg)
        return Charge::FREE;
    maildir::MessageTable& table = maildir::message_table;
    maildir::MessageEntry* entry = table.entries[arg->index];
    entry->flags |= maildir::MSG_DELETED;
    table.live_count -= 1;
    table.live_bytes -= entry->size;
    channel::send_reply("+OK");
    return Charge::FREE;
}

Charge cmd_rset(const CommandLine& line, ProtocolState&) {
    if (!line.argument.empty()) {
        channel::send_reply("-ERR unexpected argument");
        return Charge::CHARGED;
    }
    maildir::MessageTable& table = maildir::message_table;
    maildir::ByteTotal bytes = 0;
    for (int i = 0; i < table.count; ++i) {
        table.entries[i]->flags &= ~maildir::MSG_DELETED;
        bytes += table.entries[i]->size;
    }
    table.live_count = table.count;
    table.live_bytes = bytes;
    maildir::send_mailbox_report();
    return Charge::FREE;
}

}  // namespace session
