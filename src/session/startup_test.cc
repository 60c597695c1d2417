// The -t rule: atoi's reading without its overflow, and 20 for what is not positive.
#include "session/startup.h"

#include <climits>

#include <gtest/gtest.h>

namespace session {
namespace {

TEST(Startup, ReadsTimeoutAsAtoiWouldButSaturates) {
    struct Case { const char* text; int timeout; };
    const Case cases[] = {
        {"0", 20},           {"-5", 20},          {"abc", 20},        {"", 20},
        {"5x", 5},           {"1", 1},            {" \t\n7", 7},      {"+8", 8},
        {"0012", 12},        {"- 5", 20},         {"+-5", 20},        {"1 2", 1},
        {"2147483647", INT_MAX},                  {"2147483648", INT_MAX},
        {"99999999999999999999999", INT_MAX},     {"-99999999999999999999", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_timeout(c.text), c.timeout);
    }
}

}  // namespace
}  // namespace session
