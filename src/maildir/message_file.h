// Message files: finding and opening one, and streaming it by the byte rules of a
// multi-line reply (RFC 1939 section 3).
#pragma once

#include <cstdio>

namespace maildir {

inline constexpr int NO_LIMIT = -1;

// Opens the file of message index (0-based) for reading. nullptr when it is gone since the
// scan or no regular file any more: a directory put in its place opens, but could only be
// sent as a cut-off message.
std::FILE* open_message(int index);

// Sends the file with CRs dropped, LFs as CR LF and leading dots doubled, then ".". With a
// line count (not NO_LIMIT) stops after the header and that many body lines. A read error
// is logged and ends the session without the closing line. Leaves file open.
void stream_message(std::FILE* file, int line_count);

}  // namespace maildir
