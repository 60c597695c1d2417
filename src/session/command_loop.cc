// The command loop: one line at a time under the time-out, answered in turn; and the
// commands of either state, NOOP, CAPA and QUIT.
// Handlers reply themselves and return their Charge; the loop keeps the junk budget.
#include "session/command_loop.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "maildir/commit.h"
#include "maildir/message_table.h"
#include "session/listing.h"
#include "session/login.h"
#include "session/retrieval.h"
#include "settings.h"

namespace session {

namespace {

struct Command {
    std::string_view word;
    bool needs_mailbox;  // turned away with "-ERR user/pass first" in AUTHORIZATION state
    Handler handler;
};

// In TRANSACTION state the mailbox is committed before the report: a client that sees
// the report may rely on the deletions having been carried out.
[[noreturn]] Charge cmd_quit(const CommandLine&, ProtocolState& state) {
    if (state == ProtocolState::TRANSACTION) {
        if (!settings.quiet)
            maildir::log_summary("client quit");
        // RFC 1939, section 6: a deletion not carried out makes QUIT's reply negative.
        if (maildir::commit_mailbox())
            maildir::send_mailbox_report();
        else
            channel::send_reply("-ERR some deleted messages not removed");
    } else {
        if (!settings.quiet)
            syslog(LOG_INFO, "[%s] client quit", settings.remote_host);
        channel::send_reply("+OK");
    }
    std::exit(0);
}

Charge cmd_noop(const CommandLine&, ProtocolState& state) {
    if (state == ProtocolState::TRANSACTION)
        maildir::send_mailbox_report();
    else
        channel::send_reply("+OK");
    return Charge::CHARGED;
}

Charge cmd_capa(const CommandLine& line, ProtocolState&) {
    if (!line.argument.empty())
        channel::send_reply("-ERR unexpected argument");
    else
        channel::send_reply("+OK \r\nTOP\r\nUIDL\r\nUSER\r\n.");
    return Charge::CHARGED;
}

// The order of the table is the order of comparison; the first match decides.
constexpr Command COMMANDS[] = {
    {"quit", false, cmd_quit},
    {"noop", false, cmd_noop},
    {"user", false, cmd_user},
    {"pass", false, cmd_pass},
    {"list", true, cmd_list},
    {"uidl", true, cmd_list},
    {"stat", true, cmd_stat},
    {"top", true, cmd_retr},
    {"retr", true, cmd_retr},
    {"dele", true, cmd_dele},
    {"rset", true, cmd_rset},
    {"capa", false, cmd_capa},
};

[[noreturn]] void give_up(ProtocolState state) {
    const char* user = state == ProtocolState::TRANSACTION ? settings.user : "(none)";
    syslog(LOG_NOTICE, "[%s][%s] too many junk commands, giving up", settings.remote_host, user);
    // The junk limit never commits, not even when this reply fails and aborts the session.
    channel::set_abort_step(nullptr);
    channel::send_reply("-ERR too many junk received");
    std::exit(0);
}

[[noreturn]] void end_on_read_failure() {
    if (std::ferror(stdin)) {
        // A read cut short by the time-out is the time-out, not a read error.
        channel::end_if_signalled();
        syslog(LOG_ERR, "[%s] unable to read from client: %m", settings.remote_host);
    } else {
        syslog(LOG_ERR, "[%s] end of line from client", settings.remote_host);
    }
    channel::abort_session("client read error");
}

// stdin reads into a buffer of the server's own, so that a PASS line can be wiped from it.
// A socket gives glibc a buffer of this size too.
inline constexpr std::size_t INPUT_BUFFER_SIZE = 4096;

struct ClientInput {
    std::array<char, INPUT_BUFFER_SIZE> buffer{};
};

constinit ClientInput client_input{};

// Wipes what stdin has handed out of its buffer, keeping what it has yet to hand out
// (commands sent ahead). glibc's FILE shows that window: [_IO_read_ptr, _IO_read_end).
void wipe_read_input() {
    char* start = client_input.buffer.data();
    char* end = start + client_input.buffer.size();
    char* unread = stdin->_IO_read_ptr;
    char* unread_end = stdin->_IO_read_end;
    if (unread < start || unread > unread_end || unread_end > end)
        return;  // not reading from the server's buffer
    explicit_bzero(start, static_cast<std::size_t>(unread - start));
    explicit_bzero(unread_end, static_cast<std::size_t>(end - unread_end));
}

// Whether a piece read is (part of) a PASS line: its word is "pass", or it continues a
// line too long for the buffer that began so.
bool holds_password(const char* line, bool continues_password) {
    return continues_password ||
           (strncasecmp(line, "pass", 4) == 0 && (line[4] == ' ' || line[4] == '\0'));
}

// Traces a line with the password of PASS hidden. A PASS line too long for the buffer
// goes on in the next piece, which is hidden whole.
void trace_input(const char* line, bool continues_password) {
    if (continues_password)
        syslog(LOG_DEBUG, "in: <hidden>");
    else if (strncasecmp(line, "pass", 4) == 0 && line[4] == ' ')
        syslog(LOG_DEBUG, "in: %.5s<hidden>", line);
    else
        syslog(LOG_DEBUG, "in: %s", line);
}

}  // namespace

Charge dispatch(const CommandLine& line, ProtocolState& state) {
    for (const Command& command : COMMANDS) {
        if (line.word != command.word)
            continue;
        if (command.needs_mailbox && state == ProtocolState::AUTHORIZATION) {
            channel::send_reply("-ERR user/pass first");
            return Charge::CHARGED;
        }
        return command.handler(line, state);
    }
    channel::send_reply("-ERR command not recognized");
    return Charge::CHARGED;
}

int strip_line_end(char* line) {
    int length = static_cast<int>(std::strlen(line));
    if (length > 0 && line[length - 1] == '\n')
        line[--length] = '\0';
    if (length > 0 && line[length - 1] == '\r')
        line[--length] = '\0';
    return length;
}

CommandLine split_command(char* line, int length) {
    int i = 0;
    for (; i < length && line[i] != ' '; ++i) {
        if (line[i] >= 'A' && line[i] <= 'Z')
            line[i] = static_cast<char>(line[i] - 'A' + 'a');
    }
    CommandLine result{std::string_view(line, i), {}};
    if (i < length) {
        line[i++] = '\0';
        while (i < length && line[i] == ' ')
            ++i;
        result.argument = std::string_view(line + i, length - i);
    }
    return result;
}

void run_command_loop(ProtocolState state) {
    int junk_budget = JUNK_BUDGET;
    char* line = channel::line_buffer.text.data();
    bool continues_password = false;
    // Nothing has read stdin yet, so it still takes a buffer.
    std::setvbuf(stdin, client_input.buffer.data(), _IOFBF, client_input.buffer.size());
    for (;;) {
        alarm(settings.timeout);
        char* got = std::fgets(line, channel::LINE_BUFFER_SIZE, stdin);
        alarm(0);
        if (got == nullptr)
            end_on_read_failure();
        channel::end_if_signalled();
        std::size_t raw_length = std::strlen(line);
        bool whole_line = raw_length > 0 && line[raw_length - 1] == '\n';
        int length = strip_line_end(line);
        if (settings.debug)
            trace_input(line, continues_password);
        bool password = holds_password(line, continues_password);
        continues_password = password && !whole_line;
        // The LineBuffer's copy is all PASS needs; a failed login ends inside dispatch.
        if (password)
            wipe_read_input();
        CommandLine command = split_command(line, length);
        Charge charge = dispatch(command, state);
        if (password)
            explicit_bzero(line, channel::LINE_BUFFER_SIZE);
        if (charge == Charge::CHARGED && --junk_budget == 0)
            give_up(state);
    }
}

}  // namespace session
