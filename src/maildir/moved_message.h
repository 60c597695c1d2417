// Messages that left new/ since the scan: another session moved them into cur/, where
// they are found by their unique name.
#pragma once

#include <cstddef>

#include "channel/line_buffer.h"
#include "maildir/message_table.h"

namespace maildir {

// "cur/", the longest admitted name, ":2" and NUL.
inline constexpr std::size_t CUR_PATH_SIZE = 4 + channel::MAX_NAME_LENGTH + 2 + 1;

// The length of a name's unique part: up to its first colon after the first character.
std::size_t unique_length(const char* name);

// Writes into path where the entry's file lies in cur/: its name for a message of cur/;
// for one of new/ the name a move gives it, with ":2" appended unless the name holds a
// colon after its first character. False, with nothing written, for a name too long.
bool cur_path(const MessageEntry* entry, char (&path)[CUR_PATH_SIZE]);

// Called with each message found and its file, "cur/<name>"; returns false to stop.
using FoundMessage = bool (*)(int index, const char* path, void* context);

// Reads cur/ once for the `count` messages of new/ whose files are gone (table indices;
// reordered here): a file whose name is a message's unique name, a colon and anything
// else, and that is none of the session's own files in cur/, is that message's. Calls
// found for each message found. A message found nowhere was removed by another session.
// False when cur/ exists but cannot be read, or memory runs out; both are logged.
bool find_moved(int* missing, int count, FoundMessage found, void* context);

}  // namespace maildir
