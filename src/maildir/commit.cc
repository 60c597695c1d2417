// Commit and summary: what a session leaves behind in the Maildir.
// The mailbox is committed at most once, and what the commit could not do is logged.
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
#include "maildir/logged_path.h"
#include "maildir/message_table.h"
#include "maildir/moved_message.h"
#include "maildir/same_file.h"
#include "settings.h"

namespace maildir {

constinit CommitState commit_state{};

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

// What a commit did not carry out, and the first error that stopped it.
struct Undone {
    int deletions = 0;
    int moves = 0;
    int first_error = 0;
};

void count_undone(Undone& undone, int& count, int error) {
    if (undone.first_error == 0)
        undone.first_error = error;
    count += 1;
}

// How this session moves a file without replacing another: renameat2 with
// RENAME_NOREPLACE where the filesystem has it, else (FUSE and the clients of network
// filesystems answer EINVAL) a check with lstat that the target is free, then rename(2).
// Learnt at the first move, so each later one costs no failed call.
struct MoveMethod {
    bool check_then_rename = false;
};

constinit MoveMethod move_method{};

// Whether the target is the source's own file under a second name (the pair an
// interrupted link and unlink leaves): the message is in cur/ already, and the name in
// new/ goes. False with errno EEXIST when the target is another file.
bool moved_already(const char* source, const struct stat& target) {
    struct stat status;
    if (lstat(source, &status) != 0)
        return false;
    if (status.st_dev != target.st_dev || status.st_ino != target.st_ino) {
        errno = EEXIST;
        return false;
    }
    return unlink(source) == 0;
}

// rename(2) would silently replace a message already under the target name. False, with
// errno, when the message was not moved.
bool move_without_replacing(const char* source, const char* target) {
    struct stat existing;
    if (!move_method.check_then_rename) {
        if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS) {
            // EEXIST among them: unless the target is this file, the message stays in new/
            // for the next session.
            return errno == EEXIST && lstat(target, &existing) == 0 &&
                   moved_already(source, existing);
        }
        move_method.check_then_rename = true;
    }
    // Between the check and the rename only this message itself can reach the target,
    // moved there by another session; the rename then finds no source and fails.
    if (lstat(target, &existing) == 0)
        return moved_already(source, existing);
    return errno == ENOENT && rename(source, target) == 0;
}

// Whether the source of a move that failed with ENOENT is still there: if not, another
// session moved or removed it, and nothing failed; if so, cur/ itself is missing.
bool still_in_new(const char* source) {
    int error = errno;
    struct stat status;
    bool there = lstat(source, &status) == 0;
    errno = error;
    return there;
}

void move_to_cur(const MessageEntry* entry, int index, Undone& undone) {
    char target[CUR_PATH_SIZE];
    if (!cur_path(entry_name(entry), entry->flags, target))
        return;
    const char* source = message_path(index);
    if (source == nullptr || move_without_replacing(source, target))
        return;
    if (errno == ENOENT && !still_in_new(source))
        return;
    count_undone(undone, undone.moves, errno);
    LoggedName shown;
    syslog(LOG_ERR, "[%s][%s] unable to move %s/%s: %m", settings.remote_host,
           settings.user, logged_maildir(), logged_name(source, shown));
}

void log_not_removed(const char* path, Undone& undone) {
    count_undone(undone, undone.deletions, errno);
    LoggedName shown;
    syslog(LOG_ERR, "[%s][%s] unable to remove %s/%s: %m", settings.remote_host,
           settings.user, logged_maildir(), logged_name(path, shown));
}

// Removes a marked message's file. A file gone from its place counts as removed (another
// session removed it) unless it lay in new/: then it is added to missing, to be looked
// for in cur/. A failure is logged and counted.
void remove_file(int index, const char* path, IndexList& missing, Undone& undone) {
    if (unlink(path) == 0)
        return;
    if (errno != ENOENT) {
        log_not_removed(path, undone);
        return;
    }
    if (!(message_table.entries[index]->flags & MSG_IN_NEW))
        return;
    if (!add_index(missing, index))
        count_undone(undone, undone.deletions, ENOMEM);  // logged by grow_array
}

// Removes the files that marked messages of new/ became in cur/, found in one read of it
// once every move of the commit is done; a message found nowhere was removed elsewhere,
// unless cur/ could not be read to its end.
void remove_moved(IndexList& missing, Undone& undone) {
    MovedSearch search;
    start_moved_search(search, missing.indices, missing.count);
    int index;
    char path[CUR_PATH_SIZE];
    while (next_moved(search, index, path)) {
        if (unlink(path) != 0 && errno != ENOENT)
            log_not_removed(path, undone);
    }
    if (!end_moved_search(search)) {
        for (int k = 0; k < search.left; ++k)
            count_undone(undone, undone.deletions, search.error);
    }
    std::free(missing.indices);
}

// The one line after a commit that left something undone, with the first error.
void log_undone(const Undone& undone) {
    if (undone.deletions == 0 && undone.moves == 0)
        return;
    errno = undone.first_error;
    syslog(LOG_ERR,
           "[%s][%s] commit incomplete: %d deletion(s) and %d move(s) not carried out: %m",
           settings.remote_host, settings.user, undone.deletions, undone.moves);
}

}  // namespace

void log_summary(const char* reason) {
    const MessageTable& table = message_table;
    syslog(LOG_INFO, "[%s][%s] %s (%d/%ld msgs/bytes left, %d/%ld deleted)",
           settings.remote_host, settings.user, reason, table.live_count,
           printed_bytes(table.live_bytes), table.initial_count - table.live_count,
           printed_bytes(table.initial_bytes - table.live_bytes));
}

bool commit_mailbox() {
    MessageTable& table = message_table;
    bool move = !settings.no_move;
    if (table.live_count != 0 && move)
        mkdir("cur", 0700);
    Undone undone;
    IndexList missing;
    for (int i = 0; i < table.count; ++i) {
        const MessageEntry* entry = table.entries[i];
        if (entry->flags & MSG_DELETED) {
            if (const char* path = message_path(i))
                remove_file(i, path, missing, undone);
            note_removed_message(entry);
        } else if ((entry->flags & MSG_IN_NEW) && move) {
            move_to_cur(entry, i, undone);
        }
    }
    if (missing.count > 0)
        remove_moved(missing, undone);
    for (int i = 0; i < extra_name_count(); ++i) {
        if (const char* path = remove_extra_name(i))
            log_not_removed(path, undone);
    }
    commit_state.committed = true;
    log_undone(undone);
    return undone.deletions == 0;
}

void commit_on_error(const char* reason) {
    const MessageTable& table = message_table;
    if (!settings.commit_on_error || commit_state.committed ||
        table.count == table.live_count)
        return;
    log_summary(reason);
    (void)commit_mailbox();  // an aborted session has no one to tell
}

}  // namespace maildir
