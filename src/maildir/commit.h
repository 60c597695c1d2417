// The end of a session with a mailbox: the summary line and the commit.
#pragma once

namespace maildir {

// Whether the mailbox has been committed: it never is twice.
struct CommitState {
    bool committed = false;
};

extern CommitState commit_state;

// Logs "[host][user] <reason> (n/b msgs/bytes left, n/b deleted)" at LOG_INFO.
void log_summary(const char* reason);

// Unlinks the marked files and moves the rest of new/ into cur/ (":2" added unless the
// name has a colon past its first character), never over an existing file; then removes
// the extra names of files the scan found twice, and marks the mailbox committed. A
// marked file that left new/ is removed from cur/, one gone from both counts as removed,
// and so does a move of a file that left new/. Each removal or move that fails is logged,
// and after them one line counts what was not carried out. Returns false when a marked
// file could not be removed. A failed mkdir is ignored: the moves that need the directory
// fail and say so.
[[nodiscard]] bool commit_mailbox();

// The abort step of a session with a mailbox: under -c, with a deletion pending and the
// mailbox not committed yet, logs the summary with reason and commits. Returns.
void commit_on_error(const char* reason);

}  // namespace maildir
