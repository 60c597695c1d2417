// One message per file: a file that the scan finds under several names in new/ and cur/
// is listed once, and the commit removes the names it no longer needs.
// The names arise where another host moves a file while the scan runs, or where a move
// made of link and unlink was cut off between the two.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "maildir/message_table.h"

namespace maildir {

// The device and inode of every file the scan added, with its entry's table index in the
// order of adding. The scan's own, until list_each_file_once.
struct ScannedFile {
    std::uint64_t inode;
    std::uint64_t device;
    int index;
};

struct ScannedFiles {
    ScannedFile* files = nullptr;
    int count = 0;
    int capacity = 0;
};

// Notes that the entry added last is the file with this device and inode. Without memory
// logs that; the file is then not compared with the others.
void note_scanned_file(ScannedFiles& scanned, dev_t device, ino_t inode);

// Takes out of the table every entry whose file an entry that stays has too: of one
// file's names the first one in cur/ stays (the file has been moved already), else the
// first one found. The others are kept for the commit. Frees the notes. Runs before the
// entries are placed; costs a sort of the notes.
void list_each_file_once(ScannedFiles& scanned);

// The commit has removed the file of this entry, which DELE marked.
void note_removed_message(const MessageEntry* entry);

// How many names the scan took out of the table, for remove_extra_name.
int extra_name_count();

// Removes the index-th name that the scan took out, while it is still that file: one in
// new/ when the file keeps another name, any of them when the commit removed the message.
// Never the last name of a message that stays. Returns the name's path when it had to go
// and could not be removed (errno tells why), else nullptr.
const char* remove_extra_name(int index);

}  // namespace maildir
