// Start-up: options, version and help texts, user and client name, syslog, greeting.
#pragma once

namespace session {

// Reads the options into settings, greets the client and runs the command loop, which
// ends the process. Returns the exit status of what ends before: 1 after a start-up
// error, 0 after -V or -h.
int start(int argc, char** argv);

// The -t rule: atoi's reading, saturated instead of overflowing; 0 or less gives 20.
int parse_timeout(const char* text);

}  // namespace session
