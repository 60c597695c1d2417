// Commit and summary: what a session leaves behind in the Maildir.
// The mailbox is committed at most once: commit_mailbox marks the table committed.
#include "maildir/commit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "maildir/message_table.h"
#include "maildir/moved_message.h"
#include "maildir/same_file.h"
#include "settings.h"

namespace maildir {

namespace {

// Table indices, in a list that grows as needed.
struct IndexList {
    int* indices = nullptr;
    int count = 0;
    int capacity = 0;
};

bool add_index(IndexList& list, int index) {
    if (list.count == list.capacity && !grow_array(list.indices, list.capacity, 16))
        return false;
    list.indices[list.count++] = index;
    return true;
}

// How this session moves a file without replacing another: renameat2 with
// RENAME_NOREPLACE where the filesystem has it, else (FUSE and the clients of network
// filesystems answer EINVAL) a check with lstat that the target is free, then rename(2).
// Learnt at the first move, so each later one costs no failed call.
struct MoveMethod {
    bool check_then_rename = false;
};

constinit MoveMethod move_method{};

// A target that is the source's own file (the two names an interrupted link and unlink
// left) already holds the message: the name in new/ is the extra one.
void remove_if_same_file(const char* source, const struct stat& target) {
    struct stat status;
    if (lstat(source, &status) == 0 && status.st_dev == target.st_dev &&
        status.st_ino == target.st_ino)
        unlink(source);
}

// rename(2) would silently replace a message already under the target name. A message
// that cannot be moved stays in new/ for the next session.
void move_without_replacing(const char* source, const char* target) {
    struct stat existing;
    if (!move_method.check_then_rename) {
        if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
            return;
        if (errno != EINVAL && errno != ENOSYS) {
            if (errno == EEXIST && lstat(target, &existing) == 0)
                remove_if_same_file(source, existing);
            return;
        }
        move_method.check_then_rename = true;
    }
    // Between the check and the rename only this message itself can reach the target,
    // moved there by another session; the rename then finds no source and fails.
    if (lstat(target, &existing) == 0)
        remove_if_same_file(source, existing);
    else if (errno == ENOENT)
        rename(source, target);
}

void move_to_cur(const MessageEntry* entry, int index) {
    char target[CUR_PATH_SIZE];
    if (!cur_path(entry, target))
        return;
    const char* source = message_path(index);
    if (source != nullptr)
        move_without_replacing(source, target);
}

void log_not_removed(const char* path) {
    syslog(LOG_ERR, "[%s][%s] unable to remove %s/%s: %m", settings.remote_host,
           settings.user, settings.maildir, path);
}

// Removes a marked message's file. A file gone from its place counts as removed (another
// session removed it) unless it lay in new/: then it is added to missing, to be looked
// for in cur/. False, logged, when it could not be removed.
bool remove_file(int index, const char* path, IndexList& missing) {
    if (unlink(path) == 0)
        return true;
    if (errno != ENOENT) {
        log_not_removed(path);
        return false;
    }
    if (!(message_table.entries[index]->flags & MSG_IN_NEW))
        return true;
    return add_index(missing, index);
}

// Removes the files that marked messages of new/ became in cur/, found in one read of it
// once every move of the commit is done; a message found nowhere was removed elsewhere.
bool remove_moved(IndexList& missing) {
    bool removed = true;
    bool complete = find_moved(missing.indices, missing.count,
                               [](int, const char* path, void* context) {
                                   if (unlink(path) != 0 && errno != ENOENT) {
                                       log_not_removed(path);
                                       *static_cast<bool*>(context) = false;
                                   }
                                   return true;
                               }, &removed);
    std::free(missing.indices);
    return complete && removed;
}

}  // namespace

void log_summary(const char* reason) {
    const MessageTable& table = message_table;
    syslog(LOG_INFO, "[%s][%s] %s (%d/%ld msgs/bytes left, %d/%ld deleted)",
           settings.remote_host, settings.user, reason, table.live_count,
           static_cast<long>(table.live_bytes), table.initial_count - table.live_count,
           static_cast<long>(table.initial_bytes - table.live_bytes));
}

bool commit_mailbox() {
    MessageTable& table = message_table;
    bool move = !settings.no_move;
    if (table.live_count != 0 && move)
        mkdir("cur", 0700);
    bool removed = true;
    IndexList missing;
    for (int i = 0; i < table.count; ++i) {
        const MessageEntry* entry = table.entries[i];
        if (entry->flags & MSG_DELETED) {
            if (const char* path = message_path(i))
                removed = remove_file(i, path, missing) && removed;
            note_removed_message(entry);
        } else if ((entry->flags & MSG_IN_NEW) && move) {
            move_to_cur(entry, i);
        }
    }
    if (missing.count > 0)
        removed = remove_moved(missing) && removed;
    removed = remove_extra_names(log_not_removed) && removed;
    table.committed = true;
    return removed;
}

void commit_on_error(const char* reason) {
    const MessageTable& table = message_table;
    if (!settings.commit_on_error || table.committed || table.count == table.live_count)
        return;
    log_summary(reason);
    (void)commit_mailbox();  // an aborted session has no one to tell
}

}  // namespace maildir
