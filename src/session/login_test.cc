// PASS leaves no trace of the password in the LineBuffer once a login has failed.
#include "session/login.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "settings.h"
#include "unit_support.h"

namespace session {
namespace {

// Runs at exit inside the ending process, where the buffer can still be looked at.
void report_buffer() {
    const auto& text = channel::line_buffer.text;
    bool zeroed = std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
    std::fputs(zeroed ? "buffer zeroed" : "buffer kept", stderr);
}

using LoginBuffer = unit::StateTest;

TEST_F(LoginBuffer, FailedLoginZeroesAllOfIt) {
    // A full buffer with a PASS line at its start, split as the loop leaves it.
    char* line = channel::line_buffer.text.data();
    std::memset(line, 'x', channel::LINE_BUFFER_SIZE);
    std::strcpy(line, "pass hunter2");
    line[4] = '\0';
    settings.user = nullptr;
    std::string name = "no such account";  // a name no account database holds
    EXPECT_EQ(unit::capture([&] {
                  ProtocolState state = ProtocolState::AUTHORIZATION;
                  (void)cmd_user(CommandLine{"user", name}, state);
              }),
              "+OK\r\n");
    EXPECT_EXIT(
        {
            std::atexit(report_buffer);
            dup2(open("/dev/null", O_WRONLY), 1);
            ProtocolState state = ProtocolState::AUTHORIZATION;
            (void)cmd_pass(CommandLine{"pass", std::string_view(line + 5)}, state);
        },
        testing::ExitedWithCode(0), "buffer zeroed");
}

}  // namespace
}  // namespace session
