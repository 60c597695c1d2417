// What the command loop and its handlers share: the state, the charge, the split line.
#pragma once

#include <string_view>

namespace session {

enum class ProtocolState { AUTHORIZATION, TRANSACTION };

// What a handler tells the loop: whether its reply lowers the junk budget.
enum class Charge : bool { FREE, CHARGED };

// A command line split in place: the lowercased word and the argument, empty for none
// (the loop skips the spaces after the word, so a present argument is never empty).
struct CommandLine {
    std::string_view word;
    std::string_view argument;
};

// Every command handler: answers the line, may change the state, and says whether its
// reply charges the junk budget. A handler shared by two commands reads line.word.
using Handler = Charge (*)(const CommandLine& line, ProtocolState& state);

}  // namespace session
