// Start-up: options, version and help texts, user and client name, syslog, greeting.
#pragma once

namespace session {

inline constexpr const char* VERSION = "quarvel 0.97 (26 Feb 2001)";

// Reads the options into settings, greets the client and runs the command loop.
// Returns the exit status: 1 after a start-up error, 0 otherwise.
int start(int argc, char** argv);

// The -t rule: atoi's reading, saturated instead of overflowing; 0 or less gives 20.
int parse_timeout(const char* text);

}  // namespace session
