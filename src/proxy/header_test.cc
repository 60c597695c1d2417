// The header parser against valid and broken headers of both versions, and the rule that
// an incomplete header never asks for a byte beyond its end.
#include "proxy/header.h"

#include <arpa/inet.h>
#include <string>

#include <gtest/gtest.h>

namespace proxy {
namespace {

using namespace std::string_literals;

// The s suffix builds the string by length, so the NUL in the middle is kept; from a plain literal
// the string would end after four bytes instead of twelve.
const std::string SIGNATURE = "\r\n\r\n\0\r\nQUIT\n"s;

// Two bytes in network order, high byte first: 4711 is 0x1267 and becomes 0x12 0x67. Bits above
// the low sixteen are lost, so a block passed to v2 must not exceed 65535 bytes.
std::string be16(unsigned value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

std::string ip(int family, const char* text) {
    unsigned char bytes[16];
    EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
    return std::string(reinterpret_cast<char*>(bytes), family == AF_INET ? 4 : 16);
}

// A version 2 header: command and family bytes, then the block with its length.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    // The fixed part is 12 + 1 + 1 + 2 = 16 bytes, and the length field counts only the block
    // after it. With V4_BLOCK the field says 12 and the whole header is 28 bytes.
    return SIGNATURE + static_cast<char>(command) + static_cast<char>(family) +
           be16(static_cast<unsigned>(block.size())) + block;
}

// Source address, destination address, source port, destination port: 4 + 4 + 2 + 2 = 12 bytes.
// The broken cases cut this block to 11 to fall one byte short.
const std::string V4_BLOCK = ip(AF_INET, "192.0.2.7") + ip(AF_INET, "198.51.100.1") +
                             be16(4711) + be16(110);
const std::string V6_BLOCK = ip(AF_INET6, "2001:db8::7") + ip(AF_INET6, "2001:db8:ff::1") +
                             be16(65535) + be16(995);
// What comes after the header is the POP3 session's and must not be counted.
const std::string AFTER = "USER alice\r\n";

// Passes a pointer and a size, so NULs inside the bytes reach the parser. The bytes are not copied
// here; the temporaries the tests pass live until the call has returned.
HeaderScan scan(const std::string& bytes) {
    return scan_header({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// One header that must be accepted. The header field holds exactly its own bytes, since its size
// is the length the parser has to report.
struct Valid {
    const char* name;
    std::string header;
    bool relayed;
    const char* source;  // expected texts and ports when relayed
    unsigned source_port;
    const char* destination;
    unsigned destination_port;
    bool local = false;  // the v2 LOCAL command
};

// Expected addresses are in the form format_address prints, not as sent: 2001:DB8::7 is expected
// back as 2001:db8::7. The longest version 1 line is 14 + 91 + 2 = 107 bytes, and one more filler
// byte makes it a broken case below. UDP, UNIX and UNSPEC headers are complete but relay no
// address, and only the LOCAL command sets local.
const Valid VALID[] = {
    {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 4711 110\r\n", true, "192.0.2.7", 4711,
     "198.51.100.1", 110},
    {"v1 TCP4 extremes", "PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n", true,
     "255.255.255.255", 65535, "0.0.0.0", 0},
    {"v1 TCP6", "PROXY TCP6 2001:DB8::7 2001:db8:ff:0:0:0:0:1 1 995\r\n", true, "2001:db8::7",
     1, "2001:db8:ff::1", 995},
    // IPv4 carried in IPv6 notation is of TCP6's family, as a dual-stack socket sees it.
    {"v1 TCP6 mapped IPv4", "PROXY TCP6 ::ffff:192.0.2.7 ::1 4711 110\r\n", true, "192.0.2.7",
     4711, "::1", 110},
    {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", false, "", 0, "", 0},
    {"v1 UNKNOWN with fields", "PROXY UNKNOWN anything at all 1 2\r\n", false, "", 0, "", 0},
    {"v1 longest", "PROXY UNKNOWN " + std::string(91, 'f') + "\r\n", false, "", 0, "", 0},
    {"v2 TCP4", v2(0x21, 0x11, V4_BLOCK), true, "192.0.2.7", 4711, "198.51.100.1", 110},
    {"v2 TCP6", v2(0x21, 0x21, V6_BLOCK), true, "2001:db8::7", 65535, "2001:db8:ff::1", 995},
    {"v2 TLVs", v2(0x21, 0x11, V4_BLOCK + "\x04" + be16(0) + "\x05" + be16(3) + "abc"), true,
     "192.0.2.7", 4711, "198.51.100.1", 110},
    {"v2 LOCAL", v2(0x20, 0x00, ""), false, "", 0, "", 0, true},
    {"v2 LOCAL with a block", v2(0x20, 0x11, V4_BLOCK), false, "", 0, "", 0, true},
    {"v2 PROXY UNSPEC", v2(0x21, 0x00, ""), false, "", 0, "", 0},
    {"v2 PROXY UDP", v2(0x21, 0x12, V4_BLOCK), false, "", 0, "", 0},
    {"v2 PROXY UNIX", v2(0x21, 0x31, std::string(216, 'u')), false, "", 0, "", 0},
};

TEST(Header, TakesValidHeadersOfBothVersionsAndNotOneByteMore) {
    for (const Valid& c : VALID) {
        SCOPED_TRACE(c.name);
        // With session bytes directly behind the header, a parser that took everything it was
        // given would report too great a length.
        HeaderScan result = scan(c.header + AFTER);
        ASSERT_EQ(result.status, ScanStatus::COMPLETE) << result.problem;
        EXPECT_EQ(result.length, c.header.size());
        EXPECT_EQ(result.relayed, c.relayed);
        EXPECT_EQ(result.local, c.local);
        // Cases that relay nothing hold only placeholders for addresses and ports, so there is
        // nothing to compare.
        if (!c.relayed)
            continue;
        EXPECT_STREQ(format_address(result.source.address).text.data(), c.source);
        EXPECT_EQ(result.source.port, c.source_port);
        EXPECT_STREQ(format_address(result.destination.address).text.data(), c.destination);
        EXPECT_EQ(result.destination.port, c.destination_port);
    }
}

// Feeds every proper prefix of each valid header, from no bytes to all but the last. While
// INCOMPLETE, length is the size that may be read up to, so it has to stay within these bounds at
// every step.
TEST(Header, AsksForNoByteBeyondTheHeaderWhileIncomplete) {
    for (const Valid& c : VALID) {
        SCOPED_TRACE(c.name);
        for (std::size_t size = 0; size < c.header.size(); ++size) {
            HeaderScan result = scan(c.header.substr(0, size));
            ASSERT_EQ(result.status, ScanStatus::INCOMPLETE) << size;
            // The answer must exceed what is already there, or a reader would have nothing more to
            // wait for.
            EXPECT_GT(result.length, size);
            // A reader that went past this would swallow the start of the session. With no bytes
            // yet every case looks alike, so that answer must fit the shortest header, the 15
            // bytes of "PROXY UNKNOWN\r\n".
            EXPECT_LE(result.length, c.header.size());
        }
    }
}

TEST(Header, RefusesBrokenHeaders) {
    // The exact problem text is compared, so a header refused for the wrong reason fails the test
    // too.
    struct Broken { std::string header; const char* problem; };
    const std::string v4 = "PROXY TCP4 192.0.2.7 198.51.100.1 ";
    const Broken cases[] = {
        {"USER alice\r\n", "no PROXY header"},
        {"PROXY", "no PROXY header"},  // "PROXY" without its space
        {"proxy TCP4 192.0.2.7 198.51.100.1 4711 110\r\n", "no PROXY header"},
        {"PROXY UNKNOWN " + std::string(92, 'f') + "\r\n", "version 1 line longer than 107 bytes"},
        {"PROXY " + std::string(101, ' '), "version 1 line longer than 107 bytes"},
        {v4 + "4711 110\n", "version 1 line not ended by CR LF"},
        {"PROXY UNKNOWN\n", "version 1 line not ended by CR LF"},
        {"PROXY TCP5 192.0.2.7 198.51.100.1 4711 110\r\n", "unknown version 1 protocol"},
        {"PROXY tcp4 192.0.2.7 198.51.100.1 4711 110\r\n", "unknown version 1 protocol"},
        {"PROXY UNKNOWNX\r\n", "unknown version 1 protocol"},
        {"PROXY UNKNOWN\r\r\n", "unknown version 1 protocol"},
        {"PROXY \r\n", "unknown version 1 protocol"},
        {"PROXY TCP4 192.0.2.7  198.51.100.1 4711 110\r\n", "malformed version 1 line"},
        {v4 + "4711 110 \r\n", "malformed version 1 line"},
        {v4 + "4711\r\n", "malformed version 1 line"},
        {v4 + "4711 110 25\r\n", "malformed version 1 line"},
        {"PROXY TCP4 192.0.2.07 198.51.100.1 4711 110\r\n", "bad version 1 address"},
        {"PROXY TCP4 192.0.2.256 198.51.100.1 4711 110\r\n", "bad version 1 address"},
        {"PROXY TCP4 2001:db8::7 198.51.100.1 4711 110\r\n", "bad version 1 address"},
        {"PROXY TCP6 192.0.2.7 2001:db8::1 4711 110\r\n", "bad version 1 address"},
        // Both addresses in the protocol word's notation, and nothing after their text.
        {"PROXY TCP4 192.0.2.7 2001:db8::1 4711 110\r\n", "bad version 1 address"},
        {"PROXY TCP4 192.0.2.7 ::ffff:198.51.100.1 4711 110\r\n", "bad version 1 address"},
        {"PROXY TCP6 2001:db8::7 198.51.100.1 4711 110\r\n", "bad version 1 address"},
        {"PROXY TCP4 192.0.2.66\0junk 198.51.100.1 4711 110\r\n"s, "bad version 1 address"},
        {"PROXY TCP4 192.0.2.7 198.51.100.1\0 4711 110\r\n"s, "bad version 1 address"},
        {"PROXY TCP6 2001:db8::7\0 2001:db8::1 4711 110\r\n"s, "bad version 1 address"},
        {v4 + "4711\0 110\r\n"s, "bad version 1 port"},
        {"PROXY TCP6 2001:db8::7::1 2001:db8::1 4711 110\r\n", "bad version 1 address"},
        {v4 + "65536 110\r\n", "bad version 1 port"},
        {v4 + "0110 110\r\n", "bad version 1 port"},
        {v4 + "+4711 110\r\n", "bad version 1 port"},
        {v4 + "4711 -1\r\n", "bad version 1 port"},
        {v4 + "4711 11x\r\n", "bad version 1 port"},
        {SIGNATURE.substr(0, 11) + "X", "no PROXY header"},
        {v2(0x11, 0x11, V4_BLOCK), "bad version 2 version or command"},
        {v2(0x31, 0x11, V4_BLOCK), "bad version 2 version or command"},
        {v2(0x22, 0x11, V4_BLOCK), "bad version 2 version or command"},
        {SIGNATURE + "\x2f", "bad version 2 version or command"},  // judged before the rest
        {v2(0x21, 0x41, V4_BLOCK), "bad version 2 address family or protocol"},
        {v2(0x21, 0x13, V4_BLOCK), "bad version 2 address family or protocol"},
        {v2(0x21, 0x11, V4_BLOCK.substr(0, 11)), "version 2 addresses longer than the header"},
        {v2(0x21, 0x21, V4_BLOCK), "version 2 addresses longer than the header"},
        {v2(0x21, 0x31, std::string(215, 'u')), "version 2 addresses longer than the header"},
        {v2(0x21, 0x11, V4_BLOCK + "\x04" + be16(4) + "abc"), "version 2 TLV longer than the header"},
        {v2(0x21, 0x11, V4_BLOCK + "\x04" + be16(0).substr(0, 1)),
         "version 2 TLV longer than the header"},
    };
    for (const Broken& c : cases) {
        // Printed escaped, so that CR, LF and NUL bytes can be read in a failure message.
        SCOPED_TRACE(testing::PrintToString(c.header));
        // The trailing bytes also settle short cases: "PROXY" alone is a prefix of a valid header
        // and would be INCOMPLETE, but followed by "U" instead of a space it is wrong.
        HeaderScan result = scan(c.header + AFTER);
        ASSERT_EQ(result.status, ScanStatus::INVALID);
        EXPECT_STREQ(result.problem, c.problem);
    }
}

}  // namespace
}  // namespace proxy
