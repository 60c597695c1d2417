// Trusted sources: what -s accepts, and which peers fall inside.
#include "proxy/address.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace proxy {
namespace {

using namespace std::string_view_literals;

TEST(TrustedSource, ReadsAddressesAndPrefixesStrictly) {
    struct Case { std::string_view text; bool valid; int prefix; };
    const Case cases[] = {
        {"10.0.0.2", true, 32},       {"10.0.0.0/8", true, 8},     {"0.0.0.0/0", true, 0},
        {"2001:db8::/32", true, 32},  {"::1", true, 128},          {"::ffff:10.0.0.2", true, 32},
        {"::ffff:10.0.0.0/104", true, 8},                          {"::ffff:10.0.0.0/95", false, 0},
        {"10.0.0.0/33", false, 0},    {"2001:db8::/129", false, 0}, {"10.0.0.0/", false, 0},
        {"10.0.0.0/08", false, 0},    {"10.0.0.0/-1", false, 0},   {"10.0.0.0/8x", false, 0},
        {"10.0.0.010", false, 0},     {"10.0.0", false, 0},        {"balancer", false, 0},
        {"", false, 0},               {"/8", false, 0},
        // A prefix is decimal digits: a sign, even of zero, would trust every address.
        {"10.0.0.2/-0", false, 0},    {"10.0.0.2/-00", false, 0},  {"::/-0", false, 0},
        {"10.0.0.0/+8", false, 0},    {"10.0.0.0/ 8", false, 0},   {"10.0.0.0/8 ", false, 0},
        {"10.0.0.0/00", false, 0},    {"2001:db8::/0x20", false, 0}, {"::/128", true, 128},
        {"::ffff:0.0.0.0/96", true, 0}, {"::ffff:10.0.0.2/-96", false, 0},
        {"10.0.0.0/99999999999", false, 0},
        {"10.0.0.2\0/8"sv, false, 0},  {"10.0.0.0/8\0"sv, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        std::optional<TrustedSource> source = parse_trusted_source(c.text);
        ASSERT_EQ(source.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(source->prefix, c.prefix);
        }
    }
}

TEST(TrustedSource, MatchesPeersInsideThePrefixOnly) {
    struct Case { const char* source; const char* peer; bool within; };
    const Case cases[] = {
        {"10.0.0.2", "10.0.0.2", true},            {"10.0.0.2", "10.0.0.3", false},
        {"10.1.0.0/16", "10.1.255.254", true},     {"10.1.0.0/16", "10.2.0.1", false},
        {"192.0.2.128/25", "192.0.2.200", true},   {"192.0.2.128/25", "192.0.2.127", false},
        {"0.0.0.0/0", "203.0.113.9", true},        {"0.0.0.0/0", "2001:db8::1", false},
        {"10.0.0.2", "::ffff:10.0.0.2", true},     {"::ffff:10.0.0.2", "10.0.0.2", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true}, {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::/0", "10.0.0.2", false},               {"::1", "::1", true},
        {"::ffff:10.0.0.0/104", "10.9.8.7", true}, {"::ffff:10.0.0.0/104", "11.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.peer);
        std::optional<TrustedSource> source = parse_trusted_source(c.source);
        std::optional<Address> peer = parse_address(c.peer);
        ASSERT_TRUE(source && peer);
        EXPECT_EQ(is_within(*peer, *source), c.within);
    }
}

}  // namespace
}  // namespace proxy
