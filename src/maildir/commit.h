// The end of a session with a mailbox: the summary line and the commit.
#pragma once

namespace maildir {

// Logs "[host][user] <reason> (n/b msgs/bytes left, n/b deleted)" at LOG_INFO.
void log_summary(const char* reason);

// Unlinks the marked files and moves the rest of new/ into cur/ (":2" added unless the
// name has a colon past its first character), never over an existing file; then removes
// the extra names of files the scan found twice, and marks the mailbox committed. A
// marked file that left new/ is removed from cur/, one gone from both counts as removed.
// Returns false when a marked file could not be removed (logged). Failures of mkdir and
// rename are ignored by design: the message stays where it was.
[[nodiscard]] bool commit_mailbox();

// The abort step of a session with a mailbox: under -c, with a deletion pending and the
// mailbox not committed yet, logs the summary with reason and commits. Returns.
void commit_on_error(const char* reason);

}  // namespace maildir
