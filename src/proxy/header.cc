// Parsing the PROXY protocol header: the v1 line and the v2 block, strictly.
// Any doubt is INVALID: a wrong address from a trusted balancer would be believed.
#include "proxy/header.h"

#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <string_view>

namespace proxy {

namespace {

constexpr std::string_view V1_PREFIX = "PROXY ";
constexpr unsigned char V2_SIGNATURE[12] = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d,
                                            0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
constexpr unsigned V2_LOCAL = 0x0, V2_PROXY = 0x1;
// Families: 0 unspecified, then these; protocols: 0 unspecified, then these.
constexpr unsigned FAMILY_INET = 0x1, FAMILY_INET6 = 0x2, FAMILY_UNIX = 0x3;
constexpr unsigned PROTOCOL_STREAM = 0x1, PROTOCOL_DGRAM = 0x2;
// Each family's address block: two addresses and, for IP, two ports.
constexpr std::size_t ADDRESS_BLOCK[] = {0, 2 * 4 + 2 * 2, 2 * 16 + 2 * 2, 2 * 108};

HeaderScan incomplete(std::size_t at_least) {
    HeaderScan scan;
    scan.length = at_least;
    return scan;
}

HeaderScan invalid(const char* problem) {
    HeaderScan scan;
    scan.status = ScanStatus::INVALID;
    scan.problem = problem;
    return scan;
}

HeaderScan complete(std::size_t length) {
    HeaderScan scan;
    scan.status = ScanStatus::COMPLETE;
    scan.length = length;
    return scan;
}

bool starts_like(std::span<const unsigned char> data, const void* prefix, std::size_t size) {
    return std::memcmp(data.data(), prefix, data.size() < size ? data.size() : size) == 0;
}

// A decimal port: 0 to 65535, no sign, no leading zero.
bool parse_port(std::string_view text, std::uint16_t& port) {
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, port);
    return error == std::errc{} && stop == end;
}

// The fields after "PROXY TCP4 " or "PROXY TCP6 ": two addresses and two ports, each
// after exactly one space.
HeaderScan parse_v1_addresses(std::string_view fields, int family, std::size_t length) {
    std::string_view part[4];
    for (int i = 0; i < 4; ++i) {
        std::size_t space = i < 3 ? fields.find(' ') : fields.size();
        if (space == std::string_view::npos || space == 0)
            return invalid("malformed version 1 line");
        part[i] = fields.substr(0, space);
        fields.remove_prefix(i < 3 ? space + 1 : space);
    }
    if (part[3].find(' ') != std::string_view::npos)
        return invalid("malformed version 1 line");
    HeaderScan scan = complete(length);
    std::optional<Address> source = parse_address(part[0], family);
    std::optional<Address> destination = parse_address(part[1], family);
    if (!source || !destination)
        return invalid("bad version 1 address");
    if (!parse_port(part[2], scan.source.port) || !parse_port(part[3], scan.destination.port))
        return invalid("bad version 1 port");
    scan.relayed = true;
    scan.source.address = *source;
    scan.destination.address = *destination;
    return scan;
}

HeaderScan scan_v1(std::span<const unsigned char> data) {
    std::size_t window = data.size() < V1_MAX_LENGTH ? data.size() : V1_MAX_LENGTH;
    const void* found = std::memchr(data.data(), '\n', window);
    if (found == nullptr) {
        if (window == V1_MAX_LENGTH)
            return invalid("version 1 line longer than 107 bytes");
        return incomplete(data.size() < MIN_HEADER_LENGTH ? MIN_HEADER_LENGTH : data.size() + 1);
    }
    std::size_t lf = static_cast<const unsigned char*>(found) - data.data();
    if (lf == 0 || data[lf - 1] != '\r')
        return invalid("version 1 line not ended by CR LF");
    std::string_view line(reinterpret_cast<const char*>(data.data()), lf - 1);
    line.remove_prefix(V1_PREFIX.size());
    // UNKNOWN: whatever follows up to CR LF is ignored.
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN "))
        return complete(lf + 1);
    if (line.starts_with("TCP4 "))
        return parse_v1_addresses(line.substr(5), AF_INET, lf + 1);
    if (line.starts_with("TCP6 "))
        return parse_v1_addresses(line.substr(5), AF_INET6, lf + 1);
    return invalid("unknown version 1 protocol");
}

// TLVs fill the rest of the block: a type byte, a 16-bit length, the value.
bool tlvs_fit(std::span<const unsigned char> tlvs) {
    while (!tlvs.empty()) {
        if (tlvs.size() < 3)
            return false;
        std::size_t value = (std::size_t{tlvs[1]} << 8) | tlvs[2];
        if (tlvs.size() - 3 < value)
            return false;
        tlvs = tlvs.subspan(3 + value);
    }
    return true;
}

Endpoint v2_endpoint(int family, const unsigned char* address, const unsigned char* port) {
    return {raw_address(family, address), static_cast<std::uint16_t>((port[0] << 8) | port[1])};
}

HeaderScan scan_v2(std::span<const unsigned char> data) {
    if (data.size() > 12 && (data[12] >> 4 != 2 || (data[12] & 0xf) > V2_PROXY))
        return invalid("bad version 2 version or command");
    if (data.size() > 13 && (data[13] >> 4 > FAMILY_UNIX || (data[13] & 0xf) > PROTOCOL_DGRAM))
        return invalid("bad version 2 address family or protocol");
    if (data.size() < V2_FIXED_LENGTH)
        return incomplete(V2_FIXED_LENGTH);
    std::size_t length = V2_FIXED_LENGTH + ((std::size_t{data[14]} << 8) | data[15]);
    if (data.size() < length)
        return incomplete(length);
    // LOCAL: the balancer's own connection; its block, whatever it holds, is skipped.
    if ((data[12] & 0xf) == V2_LOCAL) {
        HeaderScan scan = complete(length);
        scan.local = true;
        return scan;
    }
    unsigned family = data[13] >> 4;
    std::span<const unsigned char> block = data.subspan(V2_FIXED_LENGTH, length - 16);
    if (block.size() < ADDRESS_BLOCK[family])
        return invalid("version 2 addresses longer than the header");
    if (!tlvs_fit(block.subspan(ADDRESS_BLOCK[family])))
        return invalid("version 2 TLV longer than the header");
    HeaderScan scan = complete(length);
    // Other families and protocols fall back to the connection's own addresses.
    if ((data[13] & 0xf) != PROTOCOL_STREAM || (family != FAMILY_INET && family != FAMILY_INET6))
        return scan;
    const unsigned char* at = block.data();
    if (family == FAMILY_INET) {
        scan.source = v2_endpoint(AF_INET, at, at + 8);
        scan.destination = v2_endpoint(AF_INET, at + 4, at + 10);
    } else {
        scan.source = v2_endpoint(AF_INET6, at, at + 32);
        scan.destination = v2_endpoint(AF_INET6, at + 16, at + 34);
    }
    scan.relayed = true;
    return scan;
}

}  // namespace

HeaderScan scan_header(std::span<const unsigned char> data) {
    if (data.empty())
        return incomplete(MIN_HEADER_LENGTH);
    if (starts_like(data, V1_PREFIX.data(), V1_PREFIX.size()))
        return scan_v1(data);
    if (starts_like(data, V2_SIGNATURE, sizeof V2_SIGNATURE))
        return scan_v2(data);
    return invalid("no PROXY header");
}

}  // namespace proxy
