// RETR and TOP: their arguments and charges, then the message itself.
// The byte rules of the stream belong to the store; the reply around it is here.
#include "session/retrieval.h"

#include <optional>
#include <string_view>
#include <syslog.h>

#include "channel/reply.h"
#include "maildir/message_file.h"
#include "session/arguments.h"
#include "settings.h"

namespace session {

namespace {

// Sent once the message file has given its first bytes, so that a file that cannot be
// read gets "-ERR no such message" instead of a reply cut short.
void announce_message() {
    channel::send_reply("+OK");
    if (settings.debug)
        syslog(LOG_DEBUG, "out: <message contents>");
}

}  // namespace

Charge cmd_retr(const CommandLine& line, ProtocolState&) {
    bool is_top = line.word == "top";
    std::optional<MessageArg> arg =
        parse_message_arg(line.argument, is_top ? FurtherArg::REQUIRED : FurtherArg::FORBIDDEN);
    if (!arg)
        return Charge::CHARGED;
    int line_count = maildir::NO_LIMIT;
    if (is_top) {
        std::string_view cursor = arg->further;
        std::optional<int> count = parse_line_count(cursor);
        if (!count)
            return Charge::CHARGED;
        if (!cursor.empty()) {
            channel::send_reply("-ERR unexpected argument");
            return Charge::CHARGED;
        }
        line_count = *count;
    }
    if (!maildir::send_message(arg->index, line_count, announce_message)) {
        channel::send_reply("-ERR no such message");
        return Charge::FREE;
    }
    if (settings.debug)
        syslog(LOG_DEBUG, "out: .");
    return Charge::FREE;
}

}  // namespace session
