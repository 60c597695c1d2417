// Unique names and unique-ids: the one rule that UIDL, the move into cur/ and the search
// for moved messages share.
#include "maildir/unique_id.h"

#include <cstdint>
#include <cstring>

#include "escape.h"

namespace maildir {

namespace {

constexpr std::size_t HASH_DIGITS = 16;
// An overlong unique-id keeps this much of its escaped form before "#" and the hash.
constexpr std::size_t CUT_ROOM = UID_ROOM - 1 - HASH_DIGITS;

// FNV-1a, 64 bits: fixed by its definition, so the same on every host and in every
// release; two unique names that share the kept part differ in it but for chance.
std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

}  // namespace

std::string_view unique_name(const char* name) {
    if (name[0] == '\0')
        return std::string_view(name);
    // One pass finds the colon or, failing that, the end of the name.
    const char* stop = strchrnul(name + 1, ':');
    return std::string_view(name, static_cast<std::size_t>(stop - name));
}

std::string_view message_uid(const char* name, char (&uid)[UID_SIZE]) {
    std::string_view unique = unique_name(name);
    if (unique.size() <= UID_ROOM && !needs_escape(unique, Kept::VISIBLE))
        return unique;
    if (escaped_length(unique, Kept::VISIBLE) <= UID_ROOM) {
        std::size_t length = escape_text(unique, Kept::VISIBLE, uid, UID_ROOM);
        return std::string_view(uid, length);
    }
    std::size_t length = escape_text(unique, Kept::VISIBLE, uid, CUT_ROOM);
    static constexpr char HEX[] = "0123456789abcdef";
    std::uint64_t hash = name_hash(unique);
    uid[length++] = '#';
    for (int shift = 60; shift >= 0; shift -= 4)
        uid[length++] = HEX[(hash >> shift) & 0xF];
    uid[length] = '\0';
    return std::string_view(uid, length);
}

}  // namespace maildir
