// IP addresses: reading, the IPv4-in-IPv6 fold, prefix matching and printing.
#include "proxy/address.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>

namespace proxy {

namespace {

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries.
Address folded(Address address) {
    static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.family == AF_INET6 && std::memcmp(address.bytes.data(), MAPPED, 12) == 0) {
        std::memmove(address.bytes.data(), address.bytes.data() + 12, 4);
        std::memset(address.bytes.data() + 4, 0, 12);
        address.family = AF_INET;
    }
    return address;
}

// A prefix length: decimal digits only, without a leading zero, at most bits. No sign: from
// chars into an int would take "-0" for 0, a prefix that trusts every address.
std::optional<int> parse_prefix(std::string_view digits, int bits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    unsigned prefix = 0;
    const char* end = digits.data() + digits.size();
    auto [stop, error] = std::from_chars(digits.data(), end, prefix);
    if (error != std::errc{} || stop != end || prefix > static_cast<unsigned>(bits))
        return std::nullopt;
    return static_cast<int>(prefix);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text, int family) {
    // inet_pton needs NUL; the longest IPv6 text (with an IPv4 tail) is 45 characters.
    // A NUL would end the copy early and let inet_pton read a prefix of the text.
    char copy[46];
    if (text.empty() || text.size() >= sizeof copy || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    Address address;
    // glibc's inet_pton refuses leading zeros in IPv4, which could otherwise read as octal.
    if (family != AF_INET6 && inet_pton(AF_INET, copy, address.bytes.data()) == 1)
        address.family = AF_INET;
    else if (family != AF_INET && inet_pton(AF_INET6, copy, address.bytes.data()) == 1)
        address.family = AF_INET6;
    else
        return std::nullopt;
    return folded(address);
}

Address raw_address(int family, const unsigned char* bytes) {
    Address address;
    address.family = family;
    std::memcpy(address.bytes.data(), bytes, family == AF_INET ? 4 : 16);
    return folded(address);
}

std::optional<TrustedSource> parse_trusted_source(std::string_view text) {
    std::size_t slash = text.find('/');
    std::optional<Address> address = parse_address(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    // A prefix written for an IPv4-mapped address counts from the IPv4 part.
    bool written_as_ipv6 = text.substr(0, slash).find(':') != std::string_view::npos;
    int bits = written_as_ipv6 ? 128 : 32;
    TrustedSource source{*address, bits};
    if (slash != std::string_view::npos) {
        std::optional<int> prefix = parse_prefix(text.substr(slash + 1), bits);
        if (!prefix)
            return std::nullopt;
        source.prefix = *prefix;
    }
    if (written_as_ipv6 && address->family == AF_INET) {
        source.prefix -= 96;
        if (source.prefix < 0)
            return std::nullopt;
    }
    return source;
}

std::optional<Address> socket_address(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        return raw_address(AF_INET, reinterpret_cast<const unsigned char*>(&v4.sin_addr));
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        return raw_address(AF_INET6, reinterpret_cast<const unsigned char*>(&v6.sin6_addr));
    }
    return std::nullopt;
}

bool is_within(const Address& address, const TrustedSource& source) {
    if (address.family != source.address.family)
        return false;
    int whole = source.prefix / 8;
    if (std::memcmp(address.bytes.data(), source.address.bytes.data(), whole) != 0)
        return false;
    int rest = source.prefix % 8;
    if (rest == 0)
        return true;
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return ((address.bytes[whole] ^ source.address.bytes[whole]) & mask) == 0;
}

AddressText format_address(const Address& address) {
    AddressText out;
    if (inet_ntop(address.family, address.bytes.data(), out.text.data(), out.text.size()) ==
        nullptr)
        out.text[0] = '\0';
    return out;
}

}  // namespace proxy
