// zoderaza-proxy: takes the PROXY header from a trusted balancer, sets the super-server's
// address variables from it and execs the program. Untrusted peers are never read from.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "proxy/address.h"
#include "proxy/header_reader.h"

namespace {

// More balancers than this belong in fewer, wider prefixes.
constexpr int MAX_TRUSTED_SOURCES = 64;

struct ProxySettings {
    int timeout = 5;  // seconds for the whole header
    int trusted_count = 0;
    proxy::TrustedSource trusted[MAX_TRUSTED_SOURCES];
    // -U: a peer on a Unix-domain socket is trusted; the socket file's owner, group and
    // mode decide who may connect.
    bool trust_unix_peer = false;
    char** program = nullptr;  // the command to exec, NULL-terminated
};

const char USAGE[] =
    "usage: %s [-t seconds] [-U] [-s address[/prefix] ...] program [argument ...]\n";

// Options stop at the program's name: what follows is its own command line.
bool parse_options(int argc, char** argv, ProxySettings& settings) {
    int option;
    while ((option = getopt(argc, argv, "+t:s:U")) != -1) {
        std::string_view value = optarg != nullptr ? optarg : "";
        if (option == 't') {
            const char* end = value.data() + value.size();
            auto [stop, error] = std::from_chars(value.data(), end, settings.timeout);
            if (error != std::errc{} || stop != end || settings.timeout <= 0 ||
                settings.timeout > 3600) {
                std::fprintf(stderr, "%s: bad time-out: %s\n", argv[0], optarg);
                return false;
            }
        } else if (option == 's') {
            std::optional<proxy::TrustedSource> source = proxy::parse_trusted_source(value);
            if (!source) {
                std::fprintf(stderr, "%s: bad trusted source: %s\n", argv[0], optarg);
                return false;
            }
            if (settings.trusted_count == MAX_TRUSTED_SOURCES) {
                std::fprintf(stderr, "%s: more than %d trusted sources\n", argv[0],
                             MAX_TRUSTED_SOURCES);
                return false;
            }
            settings.trusted[settings.trusted_count++] = *source;
        } else if (option == 'U') {
            settings.trust_unix_peer = true;
        } else {
            std::fprintf(stderr, USAGE, argv[0]);
            return false;
        }
    }
    if ((settings.trusted_count == 0 && !settings.trust_unix_peer) || optind >= argc) {
        std::fprintf(stderr, USAGE, argv[0]);
        return false;
    }
    settings.program = argv + optind;
    return true;
}

// The connection's own peer: the socket's, or TCPREMOTEIP when descriptor 0 is no socket.
struct ConnectionPeer {
    bool is_socket = false;
    bool is_unix = false;                   // a Unix-domain socket's, which has no address
    std::optional<proxy::Address> address;  // nothing when none is named
};

ConnectionPeer connection_peer() {
    ConnectionPeer found;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    found.is_socket = getpeername(0, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    if (found.is_socket) {
        found.is_unix = peer.ss_family == AF_UNIX;
        found.address = proxy::socket_address(peer);
    } else if (errno == ENOTSOCK) {
        const char* remote = std::getenv("TCPREMOTEIP");
        if (remote != nullptr)
            found.address = proxy::parse_address(remote);
    }
    return found;
}

bool is_trusted(const ProxySettings& settings, const ConnectionPeer& peer) {
    if (peer.is_unix)
        return settings.trust_unix_peer;
    for (int i = 0; peer.address && i < settings.trusted_count; ++i) {
        if (proxy::is_within(*peer.address, settings.trusted[i]))
            return true;
    }
    return false;
}

// The peer as the log and TCPREMOTEIP name it: its address, or "local" for a Unix-domain
// socket, as the server names such a peer.
proxy::AddressText peer_name(const ConnectionPeer& peer) {
    if (peer.is_unix) {
        proxy::AddressText local;
        std::snprintf(local.text.data(), local.text.size(), "local");
        return local;
    }
    return proxy::format_address(*peer.address);
}

// The names the super-server looked up for the balancer's connection: behind the reader
// the program sees the same variables for every connection, the addresses alone.
bool unset_looked_up_names() {
    return unsetenv("REMOTE_HOST") == 0 && unsetenv("TCPREMOTEHOST") == 0 &&
           unsetenv("TCPREMOTEINFO") == 0 && unsetenv("TCPLOCALHOST") == 0;
}

// The client's connection as the super-server would have described it.
bool describe_client(const proxy::HeaderScan& header) {
    char source_port[8], destination_port[8];
    std::snprintf(source_port, sizeof source_port, "%u", unsigned{header.source.port});
    std::snprintf(destination_port, sizeof destination_port, "%u",
                  unsigned{header.destination.port});
    return setenv("TCPREMOTEIP", proxy::format_address(header.source.address).text.data(), 1) ==
               0 &&
           setenv("TCPREMOTEPORT", source_port, 1) == 0 &&
           setenv("TCPLOCALIP", proxy::format_address(header.destination.address).text.data(),
                  1) == 0 &&
           setenv("TCPLOCALPORT", destination_port, 1) == 0 && unset_looked_up_names();
}

// A health check is the balancer's own connection, whose addresses stand; the server's log
// names it marked, "connection from 10.0.0.2 (health check)", so that a check's lines are
// told from those of a client that quits before logging in.
bool describe_check(const proxy::AddressText& balancer) {
    constexpr char MARK[] = " (health check)";
    char remote[sizeof balancer.text + sizeof MARK];
    std::snprintf(remote, sizeof remote, "%s%s", balancer.text.data(), MARK);
    return setenv("TCPREMOTEIP", remote, 1) == 0 && unset_looked_up_names();
}

}  // namespace

int main(int argc, char** argv) {
    ProxySettings settings;
    if (!parse_options(argc, argv, settings))
        return 1;
    ConnectionPeer peer = connection_peer();
    openlog("zoderaza-proxy", LOG_PID, LOG_MAIL);
    if (is_trusted(settings, peer)) {
        proxy::HeaderScan header = proxy::read_header(0, peer.is_socket, settings.timeout);
        proxy::AddressText from = peer_name(peer);
        if (header.status != proxy::ScanStatus::COMPLETE) {
            errno = header.error;
            if (header.error != 0)
                syslog(LOG_ERR, "bad PROXY header from %s: %s: %m", from.text.data(),
                       header.problem);
            else
                syslog(LOG_ERR, "bad PROXY header from %s: %s", from.text.data(),
                       header.problem);
            return 0;
        }
        bool described = header.relayed ? describe_client(header)
                         : header.local ? describe_check(from)
                                        : true;
        if (!described) {
            syslog(LOG_ERR, "unable to set the client's address: %m");
            return 0;
        }
    }
    execvp(settings.program[0], settings.program);
    syslog(LOG_ERR, "unable to run %s: %m", settings.program[0]);
    std::fprintf(stderr, "%s: unable to run %s: %s\n", argv[0], settings.program[0],
                 std::strerror(errno));
    return 1;
}
