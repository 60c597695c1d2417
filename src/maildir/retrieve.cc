// Retrieval: RETR, TOP, parse_line_count and send_message_file.
// Message data goes out through the LineBuffer in writes of 1018 or 1019 bytes.
#include "maildir/retrieve.h"

#include <cerrno>
#include <syslog.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "maildir/message_table.h"
#include "session/listing.h"
#include "session/settings.h"

namespace maildir {

namespace {

// A store adds two bytes at most and happens only below this fill, so fill stays at
// 1019 or less in the loop; the finish adds five more at most.
constexpr int WRITE_AT = 1018;
// The fullest case is a two-byte store at fill 1017, giving 1019, then the five closing bytes,
// giving 1024.
static_assert(WRITE_AT - 1 + 2 + 5 <= static_cast<int>(channel::LINE_BUFFER_SIZE));

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// %m prints errno, so nothing that may change it can come between the failed read and the syslog
// call.
[[noreturn]] void end_on_read_error() {
    syslog(LOG_ERR, "[%s][%s] error reading message file: %m", session::settings.remote_host,
           session::settings.user);
    // The client must not take a cut-off message for a whole one: no closing line.
    channel::abort_session("message read error");
}

}  // namespace

// The cursor must start at the first digit, since a leading space is refused as no number. It
// moves only on success.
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
        // Clamping at each digit keeps the product far below the range of long long, however many
        // digits follow: 2147483647 is kept, 2147483648 and longer become NO_LIMIT.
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
    return count > INT32_MAX ? NO_LIMIT : static_cast<int>(count);
}

void send_message_file(std::FILE* file, int line_count) {
    // Sent before the first read, so a later read error can no longer be answered with "-ERR".
    channel::send_reply("+OK");
    if (session::settings.debug)
        syslog(LOG_DEBUG, "out: <message contents>");
    char* out = channel::line_buffer.text.data();
    int fill = 0;
    int column = 0;
    bool in_header = true;
    int remaining = line_count;
    for (;;) {
        int c = getc_unlocked(file);
        // Skipped before column is touched, so a line holding only CR LF still counts as blank and
        // ends the header.
        if (c == '\r')
            continue;
        if (c == EOF)
            break;
        // Checked before a store, not after, so a CR LF pair or a doubled dot is never split
        // between two writes.
        if (fill >= WRITE_AT) {
            channel::write_client(fill);
            fill = 0;
        }
        if (c == '\n') {
            out[fill++] = '\r';
            out[fill++] = '\n';
            if (column == 0)
                in_header = false;
            column = 0;
            // The blank line after the header passes here too and uses up one count. With 2, it
            // leaves 1, the first body line leaves 0, and the second stops the loop once its CR LF
            // is stored.
            if (remaining >= 0 && !in_header) {
                if (remaining == 0)
                    break;
                --remaining;
            }
            continue;
        }
        if (c == '.' && column == 0)
            out[fill++] = '.';
        out[fill++] = static_cast<char>(c);
        ++column;
    }
    if (std::ferror(file))
        end_on_read_error();
    // A last line without LF is closed here, or the final dot would be joined to it.
    if (column != 0) {
        out[fill++] = '\r';
        out[fill++] = '\n';
    }
    out[fill++] = '.';
    out[fill++] = '\r';
    out[fill++] = '\n';
    channel::write_client(fill);
    if (session::settings.debug)
        syslog(LOG_DEBUG, "out: .");
    std::fclose(file);
}

session::Charge cmd_retr(std::string_view argument, bool is_top) {
    using session::Charge;
    std::optional<session::MessageArg> arg = session::parse_message_arg(
        argument, is_top ? session::FurtherArg::REQUIRED : session::FurtherArg::FORBIDDEN);
    if (!arg)
        return Charge::CHARGED;
    int line_count = NO_LIMIT;
    if (is_top) {
        std::string_view cursor = arg->further;
        std::optional<int> count = parse_line_count(cursor);
        if (!count)
            return Charge::CHARGED;
        // "5 x" leaves "x" here and is refused; trailing spaces alone were already skipped.
        if (!cursor.empty()) {
            channel::send_reply("-ERR unexpected argument");
            return Charge::CHARGED;
        }
        line_count = *count;
    }
    const char* path = message_path(arg->index);
    std::FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        channel::send_reply("-ERR no such message");
        return Charge::FREE;
    }
    send_message_file(file, line_count);
    return Charge::FREE;
}

}  // namespace maildir
