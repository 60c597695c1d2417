// Messages that left new/ since the scan: another session moved them into cur/, where
// they are found by their unique name.
#pragma once

#include <dirent.h>

#include "maildir/message_table.h"

namespace maildir {

// One read of cur/ for messages of new/ whose files are gone.
struct MovedSearch {
    int* missing = nullptr;  // table indices by unique name; a found one as its complement
    int count = 0;
    int left = 0;            // the messages not found yet
    // The session's own entries that share a unique name with a sought one: their files
    // in cur/ belong to no one sought.
    const MessageEntry** own = nullptr;
    int own_count = 0;
    int own_capacity = 0;
    DIR* directory = nullptr;
    int error = 0;  // why the search is incomplete (errno); 0 while it is not
};

// Starts a search for the `count` messages of new/ at missing (table indices, reordered
// here, which must outlive the search).
void start_moved_search(MovedSearch& search, int* missing, int count);

// The next message found: a file of cur/ named by a sought message's unique name, a
// colon and anything else, that is none of the session's own files. Gives the message's
// index and the file's path; false when no more are found.
bool next_moved(MovedSearch& search, int& index, char (&path)[CUR_PATH_SIZE]);

// Ends the search. False when cur/ exists but could not be read, or memory ran out, both
// logged: search.left messages not found may be there all the same. A message not found
// by a complete search was removed by another session.
bool end_moved_search(MovedSearch& search);

}  // namespace maildir
