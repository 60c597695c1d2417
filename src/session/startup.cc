// Start-up: from the argument vector to the first command read.
// Start-up errors go to standard error as "<argv[0]>: <what went wrong>" and to syslog at
// LOG_ERR as "<what went wrong>", and return 1.
#include "session/startup.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/abort.h"
#include "channel/line_buffer.h"
#include "channel/output.h"
#include "channel/reply.h"
#include "escape.h"
#include "maildir/commit.h"
#include "maildir/scan.h"
#include "session/command_loop.h"
#include "settings.h"

namespace session {

namespace {

// Set by the build from the project's version and release date.
constexpr const char* VERSION = ZODERAZA_VERSION;

constexpr const char* HELP_TEXT =
    "Options:\n"
    " -h - print this help and exit\n"
    " -V - print version info and exit\n"
    " -a - go to pre-auth mode (TRANSACTION state)\n"
    " -u user - pre-auth with username\n"
    " -r rhost - set remote host name/addr\n"
    " -R rhostvar - use ${rhostvar} as remote host name/addr\n"
    " -t tmout - set command timeout in secs\n"
    " -c - commit maildir on error - on communication errors,\n"
    "  update maildir just like on QUIT command\n"
    "  Note that this violates POP3 but sometimes helps with broken\n"
    "  mail clients on slow dialup links.\n"
    " -q - be somewhat syslog-quiet\n"
    " -d - debug mode (passwords will be logged!)\n"
    " -n - do not move messages to cur/\n"
    " -m maildir - cd to this maildir directory\n"
    "\n";

// Under a super-server standard error is often the client's socket, or nowhere at all, so
// the administrator finds the reason in the log. The text is formatted in the LineBuffer,
// which holds nothing yet.
[[gnu::format(printf, 2, 3)]] void startup_error(const char* program, const char* format, ...) {
    char* text = channel::line_buffer.text.data();
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, channel::LINE_BUFFER_SIZE, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "%s: %s\n", program, text);
    syslog(LOG_ERR, "%s", text);
}

// A command line the server cannot use ends with a pointer to the option list.
void usage_hint(const char* program) {
    std::fprintf(stderr, "%s: try '%s -h' for the options\n", program, program);
}

// getopt's own diagnostic, written here so that it reaches the log too, and the hint.
// missing_argument: the option lacked its argument, else it is unknown.
void option_error(const char* program, bool missing_argument) {
    if (missing_argument)
        startup_error(program, "option requires an argument -- '%c'", optopt);
    else
        startup_error(program, "invalid option -- '%c'", optopt);
    usage_hint(program);
}

void print_version(const char* program) {
    std::printf("%s: Maildir POP3 daemon %s\n", program, VERSION);
    std::printf("Written by the quarvel developers; free to use, change and pass on.\n");
}

enum class Outcome { GO_ON, EXIT_OK, EXIT_ERROR };

// Hands back the name of the variable given with -R, or nullptr, through rhost_variable.
Outcome parse_options(int argc, char** argv, const char*& rhost_variable) {
    // "+" keeps glibc from permuting: parsing stops at the first non-option. ":" and
    // opterr = 0 leave the diagnostic to option_error, which tells a missing argument (':')
    // from an unknown option ('?').
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "+:t:cau:r:m:qndR:Vh")) != -1) {
        switch (option) {
        case 't': settings.timeout = parse_timeout(optarg); break;
        case 'c': settings.commit_on_error = true; break;
        case 'a': settings.preauth = true; break;
        case 'u': settings.user = optarg; settings.preauth = true; break;
        case 'r': settings.remote_host = optarg; break;
        case 'R': rhost_variable = optarg; break;
        case 'm': settings.maildir = optarg; break;
        case 'q': settings.quiet = true; break;
        case 'n': settings.no_move = true; break;
        case 'd': settings.debug = true; break;
        case 'V': print_version(argv[0]); return Outcome::EXIT_OK;
        case 'h':
            print_version(argv[0]);
            std::fputs(HELP_TEXT, stdout);
            return Outcome::EXIT_OK;
        default:
            option_error(argv[0], option == ':');
            return Outcome::EXIT_ERROR;
        }
    }
    return Outcome::GO_ON;
}

bool is_set(const char* value) {
    return value != nullptr && value[0] != '\0';
}

// The pre-auth fallback: LOGNAME, else the account of the real uid, else "#uid".
bool choose_preauth_user() {
    const char* logname = std::getenv("LOGNAME");
    if (is_set(logname)) {
        settings.user = logname;
        return true;
    }
    uid_t uid = getuid();
    const char* name;
    if (const passwd* account = getpwuid(uid)) {
        name = account->pw_name;
    } else {
        std::snprintf(channel::line_buffer.text.data(), channel::LINE_BUFFER_SIZE, "#%d",
                      static_cast<int>(uid));
        name = channel::line_buffer.text.data();
    }
    settings.user = strdup(name);
    return settings.user != nullptr;
}

// The peer's address in text form: IPv4 and IPv4-mapped IPv6 as a dotted quad, other IPv6
// as inet_ntop writes it, anything else (a local socket) as "local".
const char* peer_name(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = "local";
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    } else {
        return "local";
    }
    return strdup(text);
}

bool resolve_remote_host(const char* program, const char* rhost_variable) {
    if (settings.remote_host != nullptr)
        return true;  // -r, even when empty
    if (rhost_variable != nullptr) {
        const char* value = std::getenv(rhost_variable);
        if (!is_set(value)) {
            startup_error(program, "%s variable not set", rhost_variable);
            return false;
        }
        settings.remote_host = value;
        return true;
    }
    for (const char* variable : {"TCPREMOTEIP", "REMOTE_HOST"}) {
        const char* value = std::getenv(variable);
        if (is_set(value)) {
            settings.remote_host = value;
            return true;
        }
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(0, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        if (errno == ENOTSOCK) {
            settings.remote_host = "local";
            return true;
        }
        startup_error(program, "unable to get peer name: %s", std::strerror(errno));
        return false;
    }
    settings.remote_host = peer_name(peer);
    if (settings.remote_host == nullptr) {
        startup_error(program, "unable to allocate memory");
        return false;
    }
    return true;
}

}  // namespace

int parse_timeout(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (std::isspace(*p))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX) {
            value = INT_MAX;
            break;
        }
    }
    if (negative)
        value = -value;
    return value <= 0 ? 20 : static_cast<int>(value);
}

int start(int argc, char** argv) {
    // A core or a debugger of the same user would see the password and the hashes that a
    // login handles; the change of identity would reset this flag only after the login.
    prctl(PR_SET_DUMPABLE, 0);
    // Before the first error that may need it; openlog connects only at the first line.
    openlog("zoderaza", LOG_PID, LOG_MAIL);
    const char* program = argv[0] != nullptr ? argv[0] : "zoderaza";
    const char* rhost_variable = nullptr;
    switch (parse_options(argc, argv, rhost_variable)) {
    case Outcome::EXIT_OK: return 0;
    case Outcome::EXIT_ERROR: return 1;
    case Outcome::GO_ON: break;
    }
    if (optind < argc) {
        startup_error(program, "extra argument(s) in command line");
        usage_hint(program);
        return 1;
    }
    // The mode keeps the identity it starts with and does whatever the Maildir's owner
    // has arranged in it (symlinks to any file): as root that would be with root's rights.
    if (settings.preauth && geteuid() == 0) {
        startup_error(program,
                      "pre-authenticated mode refused as root: start it as the mailbox's owner");
        return 1;
    }
    if (settings.preauth && settings.user == nullptr && !choose_preauth_user()) {
        startup_error(program, "unable to allocate memory");
        return 1;
    }
    if (!resolve_remote_host(program, rhost_variable))
        return 1;
    // Both come from outside (the super-server's environment, a front end's command line)
    // and appear in every line of the session: escaped once here. Nothing else reads them.
    settings.remote_host = loggable(settings.remote_host);
    if (settings.user != nullptr)
        settings.user = loggable(settings.user);
    if (settings.remote_host == nullptr || (settings.preauth && settings.user == nullptr)) {
        startup_error(program, "unable to allocate memory");
        return 1;
    }

    if (!settings.quiet)
        syslog(LOG_INFO, "connection from %s", settings.remote_host);
    // A login takes on the account's identity, which only root may do, and reads the
    // shadow database, which only root may read.
    if (!settings.preauth && geteuid() != 0)
        syslog(LOG_ERR, "not running as root (effective uid %d): no login can succeed",
               static_cast<int>(geteuid()));
    channel::install_signal_handlers();
    channel::set_abort_step(maildir::commit_on_error);
    // Every reply is already one whole write; Nagle's algorithm would hold the write
    // after RETR's "+OK" until the client's delayed ACK. Not a TCP socket: no matter.
    int on = 1;
    if (setsockopt(1, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
        channel::note_tcp_client();
    channel::time_writes();

    if (settings.preauth)
        maildir::open_mailbox();
    else
        channel::send_reply("+OK %s ready", VERSION);
    run_command_loop(settings.preauth ? ProtocolState::TRANSACTION
                                      : ProtocolState::AUTHORIZATION);
}

}  // namespace session
