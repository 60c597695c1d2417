// Commit and summary: what a session leaves behind in the Maildir.
// The mailbox is committed at most once: commit_mailbox marks the table committed.
#include "maildir/commit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "maildir/message_table.h"
#include "settings.h"

namespace maildir {

namespace {

// "cur/", the longest admitted name, ":2" and NUL.
constexpr std::size_t TARGET_SIZE = 4 + channel::MAX_NAME_LENGTH + 2 + 1;

// rename(2) would silently replace a message already under the target name.
void move_without_replacing(const char* source, const char* target) {
    if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return;
    if (errno != EINVAL && errno != ENOSYS)
        return;  // EEXIST among them: the message stays in new/ for the next session
    // The filesystem cannot rename without replacing: link fails on an existing target.
    if (link(source, target) == 0)
        unlink(source);
}

void move_to_cur(const MessageEntry* entry, int index) {
    const char* name = entry_name(entry);
    char target[TARGET_SIZE];
    std::size_t length = std::strlen(name);
    if (length > channel::MAX_NAME_LENGTH)
        return;
    std::memcpy(target, "cur/", 4);
    std::memcpy(target + 4, name, length + 1);
    if (length == 0 || std::strchr(name + 1, ':') == nullptr)
        std::memcpy(target + 4 + length, ":2", 3);
    const char* source = message_path(index);
    if (source != nullptr)
        move_without_replacing(source, target);
}

}  // namespace

void log_summary(const char* reason) {
    const MessageTable& table = message_table;
    syslog(LOG_INFO, "[%s][%s] %s (%d/%ld msgs/bytes left, %d/%ld deleted)",
           settings.remote_host, settings.user, reason, table.live_count,
           static_cast<long>(table.live_bytes), table.initial_count - table.live_count,
           static_cast<long>(table.initial_bytes - table.live_bytes));
}

void commit_mailbox() {
    MessageTable& table = message_table;
    bool move = !settings.no_move;
    if (table.live_count != 0 && move)
        mkdir("cur", 0700);
    for (int i = 0; i < table.count; ++i) {
        const MessageEntry* entry = table.entries[i];
        if (entry->flags & MSG_DELETED) {
            if (const char* path = message_path(i))
                unlink(path);
        } else if ((entry->flags & MSG_IN_NEW) && move) {
            move_to_cur(entry, i);
        }
    }
    table.committed = true;
}

void commit_on_error(const char* reason) {
    const MessageTable& table = message_table;
    if (!settings.commit_on_error || table.committed || table.count == table.live_count)
        return;
    log_summary(reason);
    commit_mailbox();
}

}  // namespace maildir
