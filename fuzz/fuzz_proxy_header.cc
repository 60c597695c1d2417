// Fuzzes the PROXY header parser and the trusted sources' reader. The input is the start of
// a connection from a trusted balancer, in a buffer of its own size so that an over-read
// shows, and, as text, a -s argument. Checks the promises the reader rests on: an
// incomplete header asks for more than it has, a complete one lies inside the input and is
// judged alike without what follows, no prefix of it is taken for a whole header, and what
// is believed is what was written: a v1 line's fields and a trusted source say themselves
// back, in their protocol's or their own family.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/address.h"
#include "proxy/header.h"

namespace {

constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool same(const proxy::Endpoint& a, const proxy::Endpoint& b) {
    return a.address.family == b.address.family && a.address.bytes == b.address.bytes &&
           a.port == b.port;
}

proxy::HeaderScan scan(const std::vector<unsigned char>& bytes, std::size_t size) {
    return proxy::scan_header({bytes.data(), size});
}

void check(bool condition) {
    if (!condition)
        std::abort();
}

std::string_view text_of(const std::vector<unsigned char>& bytes, std::size_t size) {
    return {reinterpret_cast<const char*>(bytes.data()), size};
}

// Whether address is what text, in IPv6 notation, reads as: the same bytes, or the IPv4
// address an IPv4-mapped one folds to. Only the notation's own characters may appear.
bool reads_as_ipv6(std::string_view text, const proxy::Address& address) {
    if (text.empty() || text.size() > 45 ||
        text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
        return false;
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, std::string(text).c_str(), bytes) != 1)
        return false;
    if (address.family == AF_INET)
        return std::memcmp(bytes, MAPPED, 12) == 0 &&
               std::memcmp(bytes + 12, address.bytes.data(), 4) == 0;
    return address.family == AF_INET6 && std::memcmp(bytes, address.bytes.data(), 16) == 0;
}

// Whether address is what text reads as in the notation of family: IPv4 exactly as
// written (the notation has one form), IPv6 to the same bytes.
bool says_back(std::string_view text, const proxy::Address& address, int family) {
    if (family == AF_INET)
        return address.family == AF_INET &&
               text == std::string_view(proxy::format_address(address).text.data());
    return reads_as_ipv6(text, address);
}

// A v1 line is believed only as written: for TCP4 and TCP6, the fields between single
// spaces are two addresses of the protocol word's notation and two plain decimal ports;
// UNKNOWN relays nothing.
void check_v1_line(std::string_view line, const proxy::HeaderScan& scan) {
    check(line.ends_with("\r\n") && line.find('\n') == line.size() - 1);
    line.remove_suffix(2);
    line.remove_prefix(6);  // "PROXY "
    if (line.starts_with("UNKNOWN")) {
        check(!scan.relayed);
        return;
    }
    check(scan.relayed && (line.starts_with("TCP4 ") || line.starts_with("TCP6 ")));
    int family = line.starts_with("TCP4 ") ? AF_INET : AF_INET6;
    line.remove_prefix(5);
    std::string_view field[4];
    for (std::string_view& part : field) {
        std::size_t space = line.find(' ');
        part = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    check(line.empty());
    check(says_back(field[0], scan.source.address, family) &&
          says_back(field[1], scan.destination.address, family));
    check(field[2] == std::to_string(scan.source.port) &&
          field[3] == std::to_string(scan.destination.port));
}

// Whether a v2 address is of the family byte's: IPv4, or IPv6 that may fold to IPv4 only
// when its 16 bytes at raw were IPv4-mapped.
bool of_v2_family(unsigned family, const proxy::Address& address, const unsigned char* raw) {
    if (family == 1)
        return address.family == AF_INET;
    return address.family == AF_INET6 ||
           (address.family == AF_INET && std::memcmp(raw, MAPPED, 12) == 0);
}

// A v2 header relays only the PROXY command for TCP over IPv4 or IPv6, both addresses of
// the family byte's; LOCAL is the balancer's own connection.
void check_v2_block(const std::vector<unsigned char>& bytes, const proxy::HeaderScan& scan) {
    bool local = (bytes[12] & 0xf) == 0;
    unsigned family = bytes[13] >> 4;
    check(scan.local == local);
    check(scan.relayed == (!local && (bytes[13] & 0xf) == 1 && (family == 1 || family == 2)));
    if (!scan.relayed)
        return;
    const unsigned char* block = bytes.data() + proxy::V2_FIXED_LENGTH;
    check(of_v2_family(family, scan.source.address, block) &&
          of_v2_family(family, scan.destination.address, block + 16));
    check(proxy::format_address(scan.source.address).text[0] != '\0' &&
          proxy::format_address(scan.destination.address).text[0] != '\0');
}

// An accepted -s argument says itself back: its prefix in plain decimal within the width of
// the notation it was written in, its address as written; and its own address is inside.
void check_trusted_source(std::string_view text) {
    std::optional<proxy::TrustedSource> source = proxy::parse_trusted_source(text);
    if (!source)
        return;
    std::size_t slash = text.find('/');
    std::string_view address = text.substr(0, slash);
    bool ipv6 = address.find(':') != std::string_view::npos;
    int width = ipv6 ? 128 : 32;
    // The fold: ::ffff:a.b.c.d/n is held as a.b.c.d/(n - 96).
    int written = source->prefix + (ipv6 && source->address.family == AF_INET ? 96 : 0);
    check(0 <= source->prefix && written <= width);
    check(slash == std::string_view::npos ? written == width
                                          : text.substr(slash + 1) == std::to_string(written));
    check(says_back(address, source->address, ipv6 ? AF_INET6 : AF_INET));
    check(proxy::is_within(source->address, *source));
}

void check_header(const std::vector<unsigned char>& bytes, std::size_t size) {
    proxy::HeaderScan whole = scan(bytes, size);
    switch (whole.status) {
    case proxy::ScanStatus::INCOMPLETE:
        check(whole.length > size && whole.length <= proxy::MAX_HEADER_LENGTH);
        break;
    case proxy::ScanStatus::INVALID:
        check(whole.problem != nullptr && std::strlen(whole.problem) > 0);
        break;
    case proxy::ScanStatus::COMPLETE: {
        check(whole.length >= proxy::MIN_HEADER_LENGTH && whole.length <= size);
        std::vector<unsigned char> header(bytes.begin(), bytes.begin() + whole.length);
        proxy::HeaderScan alone = scan(header, header.size());
        check(alone.status == proxy::ScanStatus::COMPLETE && alone.length == whole.length &&
              alone.relayed == whole.relayed && alone.local == whole.local &&
              same(alone.source, whole.source) && same(alone.destination, whole.destination));
        for (std::size_t cut = 0; cut < whole.length; ++cut) {
            std::vector<unsigned char> prefix(bytes.begin(), bytes.begin() + cut);
            proxy::HeaderScan part = scan(prefix, cut);
            check(part.status == proxy::ScanStatus::INCOMPLETE && part.length > cut &&
                  part.length <= whole.length);
        }
        check(!(whole.relayed && whole.local));
        if (bytes[0] == 'P')
            check_v1_line(text_of(bytes, whole.length), whole);
        else
            check_v2_block(bytes, whole);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> bytes(data, data + size);
    check_header(bytes, size);
    check_trusted_source(text_of(bytes, size));
    return 0;
}
