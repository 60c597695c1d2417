// open_mailbox: enter the Maildir, clean tmp/, read new/ and cur/ into the table.
#pragma once

namespace maildir {

// Files in tmp/ last accessed longer ago than this are removed when the mailbox opens.
inline constexpr long TMP_AGE_LIMIT = 129600;  // 36 hours

// Chooses the mailbox directory (-m, else $MAILDIR even when empty, else "Maildir"),
// enters it, cleans tmp/, scans new/ then cur/ and sends the mailbox report. A mailbox
// that cannot be read is reported as empty; nothing here is an error.
void open_mailbox();

}  // namespace maildir
