// Escaping text from outside into one line of plain ASCII.
#include "escape.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

unsigned char lowest_kept(Kept range) {
    return range == Kept::PRINTABLE ? 0x20 : 0x21;
}

bool kept(unsigned char byte, Kept range) {
    return byte >= lowest_kept(range) && byte <= 0x7E;
}

constexpr std::size_t ESCAPE_LENGTH = 4;  // "\x" and two hex digits

}  // namespace

// A listing asks this of every name, so eight bytes are tested at a time: a byte below
// the lowest kept one borrows into its high bit, one above 0x7E carries into it or has it
// set already.
bool needs_escape(std::string_view text, Kept range) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGH = 0x8080808080808080u;
    const std::uint64_t lowest = ONES * lowest_kept(range);
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t bytes;
        std::memcpy(&bytes, text.data() + at, 8);
        std::uint64_t below = (bytes - lowest) & ~bytes & HIGH;
        std::uint64_t above = ((bytes + ONES * (0x7F - 0x7E)) | bytes) & HIGH;
        if ((below | above) != 0)
            return true;
    }
    for (; at < text.size(); ++at) {
        if (!kept(static_cast<unsigned char>(text[at]), range))
            return true;
    }
    return false;
}

std::size_t escaped_length(std::string_view text, Kept range) {
    std::size_t length = 0;
    for (char c : text)
        length += kept(static_cast<unsigned char>(c), range) ? 1 : ESCAPE_LENGTH;
    return length;
}

std::size_t escape_text(std::string_view text, Kept range, char* out, std::size_t room) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::size_t length = 0;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (kept(byte, range)) {
            if (length + 1 > room)
                break;
            out[length++] = c;
            continue;
        }
        if (length + ESCAPE_LENGTH > room)
            break;
        out[length++] = '\\';
        out[length++] = 'x';
        out[length++] = HEX[byte >> 4];
        out[length++] = HEX[byte & 0xF];
    }
    out[length] = '\0';
    return length;
}

const char* loggable(const char* text) {
    std::string_view view(text);
    if (!needs_escape(view, Kept::PRINTABLE))
        return text;
    std::size_t length = escaped_length(view, Kept::PRINTABLE);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr)
        escape_text(view, Kept::PRINTABLE, copy, length);
    return copy;
}
