// LineBuffer: the one text buffer of the process, shared in turn by input, replies and paths.
// Each use overwrites the last: take what you need from it before the next reply.
#pragma once

#include <array>
#include <cstddef>

namespace channel {

inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;
// Longest file name admitted by the scan: "cur/", the name and NUL fill the buffer exactly.
inline constexpr std::size_t MAX_NAME_LENGTH = 1019;
static_assert(4 + MAX_NAME_LENGTH + 1 == LINE_BUFFER_SIZE);

struct LineBuffer {
    std::array<char, LINE_BUFFER_SIZE> text{};
};

extern LineBuffer line_buffer;  // reply.cc

}  // namespace channel
