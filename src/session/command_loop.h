// The command loop: read, line end, trace, split, the command table and the junk budget.
#pragma once

#include <string_view>

namespace session {

enum class ProtocolState { AUTHORIZATION, TRANSACTION };

// What a handler tells the loop: whether its reply lowers the junk budget.
enum class Charge : bool { FREE, CHARGED };

inline constexpr int JUNK_BUDGET = 50;

// A command line split in place: the lowercased word and the argument, empty for none
// (the loop skips the spaces after the word, so a present argument is never empty).
struct CommandLine {
    std::string_view word;
    std::string_view argument;
};

// Cuts one LF, then one CR, from the end of the NUL-terminated line; returns its length.
int strip_line_end(char* line);

// Lowercases the command word of a stripped line up to the first space, ends it with
// a NUL and finds the argument.
CommandLine split_command(char* line, int length);

// Every command handler: answers the line, may change the state, and says whether its
// reply charges the junk budget. A handler shared by two commands reads line.word.
using Handler = Charge (*)(const CommandLine& line, ProtocolState& state);

// Answers one split line through its handler, or itself (the state gate, unknown words);
// returns whether the reply charges the junk budget. QUIT does not return.
Charge dispatch(const CommandLine& line, ProtocolState& state);

// Serves commands until the session ends: QUIT, the junk limit, a failed login and every
// read or write failure end the process from within.
[[noreturn]] void run_command_loop(ProtocolState state);

}  // namespace session
