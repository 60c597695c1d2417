// RETR and TOP: the message-number and line-count grammar, then the message itself.
// The byte rules of the stream belong to the store; the reply around it is here.
#include "session/retrieval.h"

#include <cstdint>
#include <syslog.h>

#include "channel/reply.h"
#include "maildir/message_file.h"
#include "session/listing.h"
#include "settings.h"

namespace session {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<int> parse_line_count(std::string_view& cursor) {
    if (cursor.empty()) {
        channel::send_reply("-ERR argument expected");
        return std::nullopt;
    }
    if (!is_digit(cursor[0])) {
        channel::send_reply("-ERR number expected");
        return std::nullopt;
    }
    long long count = 0;
    std::size_t i = 0;
    for (; i < cursor.size() && is_digit(cursor[i]); ++i) {
        count = count * 10 + (cursor[i] - '0');
        if (count > INT32_MAX)
            count = static_cast<long long>(INT32_MAX) + 1;  // saturated: no limit
    }
    if (i < cursor.size() && cursor[i] != ' ') {
        channel::send_reply("-ERR syntax error");
        return std::nullopt;
    }
    while (i < cursor.size() && cursor[i] == ' ')
        ++i;
    cursor.remove_prefix(i);
    return count > INT32_MAX ? maildir::NO_LIMIT : static_cast<int>(count);
}

void send_message_file(std::FILE* file, int line_count) {
    channel::send_reply("+OK");
    if (settings.debug)
        syslog(LOG_DEBUG, "out: <message contents>");
    maildir::stream_message(file, line_count);
    if (settings.debug)
        syslog(LOG_DEBUG, "out: .");
    std::fclose(file);
}

Charge cmd_retr(std::string_view argument, bool is_top) {
    std::optional<MessageArg> arg =
        parse_message_arg(argument, is_top ? FurtherArg::REQUIRED : FurtherArg::FORBIDDEN);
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
    std::FILE* file = maildir::open_message(arg->index);
    if (file == nullptr) {
        channel::send_reply("-ERR no such message");
        return Charge::FREE;
    }
    send_message_file(file, line_count);
    return Charge::FREE;
}

}  // namespace session
