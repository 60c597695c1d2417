// Reading the PROXY header from descriptor 0 under a time-out, taking exactly its bytes.
// What follows the header stays unread: it is the first of the POP3 session.
#pragma once

#include "proxy/header.h"

namespace proxy {

// Reads until the header is complete or found wrong. A socket is peeked at, then read only
// as far as the header goes; anything else is read no further than a valid header must
// reach. Time-out, end of input and read errors come back INVALID with their problem, a
// read error with its errno.
HeaderScan read_header(int fd, bool is_socket, int timeout_seconds);

}  // namespace proxy
