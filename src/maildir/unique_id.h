// A message's unique name, which stays the same when the message moves into cur/, and the
// unique-id that UIDL reports for it: that name as visible ASCII, within one line.
#pragma once

#include <cstddef>
#include <string_view>

namespace maildir {

// The longest unique-id: what a UIDL line of add_line leaves after "+OK ", a message
// number of ten digits and a space.
inline constexpr std::size_t UID_ROOM = 1006;
inline constexpr std::size_t UID_SIZE = UID_ROOM + 1;  // and NUL

// The name up to its first colon at or after its second character; the whole name when
// there is none.
std::string_view unique_name(const char* name);

// The unique-id of a message file's name: its unique name when every byte of it is
// visible ASCII (0x21 to 0x7E) and it fits UID_ROOM. Otherwise every other byte is
// written "\xHH", so that no name breaks the framing of a listing; one that would still
// not fit is cut and ends in "#" and 16 hex digits of a hash of the whole unique name.
// The same name gives the same unique-id in every session. It lies in name or in uid.
std::string_view message_uid(const char* name, char (&uid)[UID_SIZE]);

}  // namespace maildir
