// Message files: finding and opening one, and streaming it by the byte rules of a
// multi-line reply (RFC 1939 section 3).
#pragma once

#include <cstdio>

namespace maildir {

inline constexpr int NO_LIMIT = -1;

// Opens the file of message index (0-based) for reading, without blocking; one that left
// new/ is looked for in cur/. nullptr when it is gone since the scan or no regular file
// any more (a FIFO, a device, a directory); a file there that cannot be opened is logged.
std::FILE* open_message(int index);

// Sends the file with CRs dropped, LFs as CR LF and leading dots doubled, then ".". With a
// line count (not NO_LIMIT) stops after the header and that many body lines. A read error
// is logged and ends the session without the closing line. Leaves file open.
void stream_message(std::FILE* file, int line_count);

}  // namespace maildir
