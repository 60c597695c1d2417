// The Maildir and the files in it as log lines name them.
// Names are the mailbox owner's to choose: every one is escaped before it reaches the log.
#pragma once

#include <array>

#include "maildir/message_table.h"

namespace maildir {

// The Maildir's absolute name for a log line, escaped, so that a line says whose mailbox
// it is about; made at the first line that names it and kept for the session. Keeps
// errno, for the %m of that line.
const char* logged_maildir();

// Tells logged_maildir that the working directory is the Maildir from now on.
void note_maildir_entered();

// Room for a path inside the Maildir ("cur/", a name and ":2") with every byte escaped.
using LoggedName = std::array<char, 4 * CUR_PATH_SIZE>;

// A path inside the Maildir ("new/<name>") for a log line: path itself when it is plain
// printable ASCII, else its escaped form, written in out. Keeps errno.
const char* logged_name(const char* path, LoggedName& out);

// The Maildir's logged name, kept once made, and whether the Maildir has been entered.
struct LoggedMaildir {
    const char* name = nullptr;
    bool entered = false;
};

extern LoggedMaildir logged_maildir_state;

}  // namespace maildir
