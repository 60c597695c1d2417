// IP addresses as the reader compares and prints them, and the trusted sources' prefixes.
// An IPv4 address inside IPv6 (::ffff:a.b.c.d) is held as IPv4, so one rule covers both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/socket.h>

namespace proxy {

struct Address {
    int family = 0;                       // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // network order; IPv4 uses the first 4
};

// Text for TCPREMOTEIP and the log: dotted quad or RFC 5952 form, NUL-terminated.
struct AddressText {
    std::array<char, 46> text{};
};

// A trusted source: an address and how many of its leading bits must match.
struct TrustedSource {
    Address address;
    int prefix = 0;
};

// An address in the notation of family (AF_INET, AF_INET6, or AF_UNSPEC for either), or
// nothing. Read strictly: no leading zeros in IPv4, no NUL within the text.
std::optional<Address> parse_address(std::string_view text, int family = AF_UNSPEC);
// The address held in network order at bytes (4 for AF_INET, 16 for AF_INET6).
Address raw_address(int family, const unsigned char* bytes);
// "address" or "address/prefix", the prefix in decimal digits (0-32 for IPv4, 0-128 for
// IPv6, 96-128 for ::ffff:a.b.c.d), or nothing.
std::optional<TrustedSource> parse_trusted_source(std::string_view text);
// The address of a socket address of either family, or nothing for other families.
std::optional<Address> socket_address(const sockaddr_storage& address);
// Whether address lies inside source; an address never matches the other family.
bool is_within(const Address& address, const TrustedSource& source);
AddressText format_address(const Address& address);

}  // namespace proxy
