// Message files: finding and opening one, and streaming it by the byte rules of a
// multi-line reply (RFC 1939 section 3).
#pragma once

namespace maildir {

inline constexpr int NO_LIMIT = -1;

// What the session sends ahead of a message, once its file has given its first bytes.
using Announce = void (*)();

// Sends message index (0-based): opens its file without blocking (one that left new/ is
// looked for in cur/), reads the first block, and only then calls announce and sends the
// file with CRs dropped, LFs as CR LF and leading dots doubled, then ".". With a line
// count (not NO_LIMIT) stops after the header and that many body lines. A read error
// after announce is logged and ends the session without the closing line.
// False, with nothing sent, when there is no message to send: the file is gone since the
// scan (opening or the first read say ENOENT or ESTALE), is no regular file any more (a
// FIFO, a device, a directory), or cannot be opened or read (logged).
[[nodiscard]] bool send_message(int index, int line_count, Announce announce);

}  // namespace maildir
