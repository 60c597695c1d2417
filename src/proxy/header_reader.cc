// Reading the header: poll under one deadline, peek or read short, consume exactly.
#include "proxy/header_reader.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace proxy {

namespace {

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until fd is readable or the deadline passes: false on time-out or a poll error.
bool wait_readable(int fd, long long deadline) {
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

constexpr ssize_t TIMED_OUT = -2;

// read or recv under the deadline: what they return, or TIMED_OUT. EINTR and EAGAIN (a
// non-blocking descriptor) wait again.
ssize_t take(int fd, unsigned char* into, std::size_t size, int flags, long long deadline) {
    for (;;) {
        if (!wait_readable(fd, deadline))
            return TIMED_OUT;
        ssize_t n = flags != 0 ? recv(fd, into, size, flags) : read(fd, into, size);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return n;
    }
}

// The scan for a take that gave n: end of input, the time-out or an error.
HeaderScan failed(ssize_t n) {
    HeaderScan scan;
    scan.status = ScanStatus::INVALID;
    if (n == 0) {
        scan.problem = "connection closed within the header";
    } else if (n == TIMED_OUT) {
        scan.problem = "timed out";
    } else {
        scan.problem = "read failed";
        scan.error = errno;
    }
    return scan;
}

}  // namespace

HeaderScan read_header(int fd, bool is_socket, int timeout_seconds) {
    std::array<unsigned char, MAX_HEADER_LENGTH> buffer;
    const long long deadline = now_ms() + 1000LL * timeout_seconds;
    std::size_t have = 0;
    HeaderScan scan = scan_header({buffer.data(), have});
    while (scan.status == ScanStatus::INCOMPLETE) {
        // A socket shows what has arrived: judge it whole, then consume the header's part.
        // Without a peek, read only up to the fewest bytes a header can still have.
        std::size_t want = is_socket ? buffer.size() - have : scan.length - have;
        ssize_t n = take(fd, buffer.data() + have, want, is_socket ? MSG_PEEK : 0, deadline);
        if (n <= 0)
            return failed(n);
        std::size_t seen = have + static_cast<std::size_t>(n);
        scan = scan_header({buffer.data(), seen});
        if (is_socket) {
            // Incomplete means every byte seen is the header's; complete, only its length.
            std::size_t through = scan.status == ScanStatus::COMPLETE ? scan.length : seen;
            while (have < through) {
                ssize_t taken = take(fd, buffer.data() + have, through - have, 0, deadline);
                if (taken <= 0)
                    return failed(taken);
                have += static_cast<std::size_t>(taken);
            }
        } else {
            have = seen;
        }
    }
    return scan;
}

}  // namespace proxy
