// The command loop: one line at a time under the time-out, answered in turn; and the
// commands of either state, NOOP, CAPA and QUIT.
// Handlers reply themselves and return their Charge; the loop keeps the junk budget.
#include "session/command_loop.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "channel/abort.h"
#include "channel/input.h"
#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "escape.h"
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

// The one rule for a line that carries a password: its word is "pass" in any case, with
// a space or nothing after it. A PASS line too long for the buffer goes on in the next
// piece, which is a password too.
bool holds_password(const char* line, bool continues_password) {
    return continues_password ||
           (strncasecmp(line, "pass", 4) == 0 && (line[4] == ' ' || line[4] == '\0'));
}

// Traces a line with the password of PASS hidden and every byte that is not printable
// ASCII escaped, so that a trace line is one line of plain text.
void trace_input(const char* line, int length, bool password, bool continues_password) {
    if (continues_password) {
        syslog(LOG_DEBUG, "in: <hidden>");
    } else if (password && line[4] == ' ') {
        syslog(LOG_DEBUG, "in: %.5s<hidden>", line);
    } else {
        char shown[4 * channel::LINE_BUFFER_SIZE];
        escape_text(std::string_view(line, static_cast<std::size_t>(length)), Kept::PRINTABLE,
                    shown, sizeof shown - 1);
        syslog(LOG_DEBUG, "in: %s", shown);
    }
}

// A balancer that sends the PROXY protocol to a server without zoderaza-proxy in front
// would have every client's session fail in silence while its health check passes.
constexpr std::string_view PROXY_V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);
// Two empty lines are no client's opening: from there on, wait for the rest.
constexpr std::size_t PROXY_V2_SETTLED = 4;

[[noreturn]] void refuse_proxy_header() {
    syslog(LOG_ERR,
           "[%s] PROXY header received: the balancer sends PROXY, so zoderaza-proxy must run "
           "in front of zoderaza",
           settings.remote_host);
    std::exit(0);
}

// What bounds the reads: the time-out for each, and before the login the time-out since
// the greeting for all of them together, whatever the client sends meanwhile.
channel::ReadLimit read_limit(ProtocolState state, channel::Clock::time_point login_deadline) {
    if (state == ProtocolState::TRANSACTION)
        return {settings.timeout, std::nullopt};
    return {settings.timeout, login_deadline};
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
    // A client gets the time-out once for the whole login, not once for each command.
    auto login_deadline = channel::Clock::now() + std::chrono::seconds(settings.timeout);
    if (channel::input_begins_with(PROXY_V2_SIGNATURE, PROXY_V2_SETTLED,
                                   read_limit(state, login_deadline)))
        refuse_proxy_header();
    for (bool first_line = true;; first_line = false) {
        channel::InputLine got = channel::read_line(read_limit(state, login_deadline));
        if (first_line && std::strncmp(line, "PROXY ", 6) == 0)
            refuse_proxy_header();
        int length = strip_line_end(line);
        bool password = holds_password(line, continues_password);
        if (settings.debug)
            trace_input(line, length, password, continues_password);
        continues_password = password && !got.whole;
        // The LineBuffer's copy is all PASS needs; a failed login ends inside dispatch.
        if (password)
            channel::forget_consumed_input();
        CommandLine command = split_command(line, length);
        Charge charge = dispatch(command, state);
        if (password)
            explicit_bzero(line, channel::LINE_BUFFER_SIZE);
        if (charge == Charge::CHARGED && --junk_budget == 0)
            give_up(state);
    }
}

}  // namespace session
