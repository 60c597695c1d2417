// Escaping text from outside into one line of plain ASCII.
#include "escape.h"

#include <cstdlib>
#include <cstring>

namespace {

bool kept(unsigned char byte, Kept range) {
    unsigned char lowest = range == Kept::PRINTABLE ? 0x20 : 0x21;
    return byte >= lowest && byte <= 0x7E;
}

constexpr std::size_t ESCAPE_LENGTH = 4;  // "\x" and two hex digits

}  // namespace

bool needs_escape(std::string_view text, Kept range) {
    for (char c : text) {
        if (!kept(static_cast<unsigned char>(c), range))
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
