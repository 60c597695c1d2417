// open_mailbox: enter the Maildir, clean tmp/, read new/ and cur/ into the table.
#pragma once

namespace maildir {

// Files in tmp/ last accessed longer ago than this are removed when the mailbox opens.
inline constexpr long TMP_AGE_LIMIT = 129600;  // 36 hours

// Chooses the mailbox directory (-m, else $MAILDIR even when empty, else "Maildir"),
// enters it, cleans tmp/ (removing only regular files there, following no link), scans
// new/ then cur/ and sends the mailbox report; a file with names in both (or two in one)
// is one message. A missing Maildir counts as empty and is logged at LOG_INFO with its
// absolute path, a missing new/ or cur/ without a word; one that exists but may not be
// entered or read is logged at LOG_ERR and counts as empty. When the storage fails
// (readdir fails; ENOTCONN, EIO, ESTALE, EBADFD or ETIMEDOUT from a directory or a file),
// logs it, replies "-ERR unable to read maildir, try again later" and ends the process
// with status 0: it returns only with a mailbox.
void open_mailbox();

// Logs at LOG_ERR, with %m, that a subdirectory of the Maildir ("new", "cur") exists but
// cannot be entered or read.
void log_unreadable_directory(const char* subdirectory);

}  // namespace maildir
