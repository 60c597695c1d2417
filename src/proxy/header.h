// The PROXY protocol header, versions 1 (text) and 2 (binary), judged from the bytes read so
// far. Pure: the reader uses it to know how much more it may take without reading past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "proxy/address.h"

namespace proxy {

// "PROXY UNKNOWN" with two full IPv6 addresses and two ports, then CR LF.
inline constexpr std::size_t V1_MAX_LENGTH = 107;
// "PROXY UNKNOWN\r\n": no header is shorter, so a reader may always take this many first.
inline constexpr std::size_t MIN_HEADER_LENGTH = 15;
// Signature, version and command, family and protocol, and the 16-bit length.
inline constexpr std::size_t V2_FIXED_LENGTH = 16;
inline constexpr std::size_t MAX_HEADER_LENGTH = V2_FIXED_LENGTH + 0xffff;
static_assert(V1_MAX_LENGTH < MAX_HEADER_LENGTH && MIN_HEADER_LENGTH < V2_FIXED_LENGTH);

enum class ScanStatus { INCOMPLETE, COMPLETE, INVALID };

struct Endpoint {
    Address address;
    std::uint16_t port = 0;
};

struct HeaderScan {
    ScanStatus status = ScanStatus::INCOMPLETE;
    // COMPLETE: the header's length. INCOMPLETE: the fewest bytes a valid header can still
    // have, so reading up to this total never takes a byte that follows the header.
    std::size_t length = 0;
    // COMPLETE: the header names the client's connection (TCP over IPv4 or IPv6). Otherwise
    // (v1 UNKNOWN, v2 LOCAL, other families) the connection's own addresses stand.
    bool relayed = false;
    // COMPLETE: the v2 LOCAL command, the balancer's own connection (its health check).
    bool local = false;
    Endpoint source;
    Endpoint destination;
    const char* problem = nullptr;  // INVALID: what was wrong, for the log
    int error = 0;                  // INVALID after a failed read: its errno
};

// Judges data, the first bytes of the connection. Bytes after a complete header are ignored.
HeaderScan scan_header(std::span<const unsigned char> data);

}  // namespace proxy
