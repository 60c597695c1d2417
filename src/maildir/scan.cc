// Opening the mailbox: the tmp/ clean-up and the scan of new/ and cur/.
// A directory that may not be read contributes nothing, and the session goes on; a missing
// new/ or cur/ says nothing, a missing Maildir is noted, one that exists is logged, since it
// hides mail. Storage that fails (a listing cut short, a network filesystem that lost its
// servers) ends the session: a mailbox read in part is no mailbox. Failures in tmp/ hide
// no mail and are ignored.
#include "maildir/scan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "maildir/logged_path.h"
#include "maildir/message_table.h"
#include "maildir/placement.h"
#include "maildir/same_file.h"
#include "settings.h"

namespace maildir {

namespace {

// Dot-names ("." and ".." among them) and names too long for a path are passed over.
bool admitted(const char* name) {
    return name[0] != '.' && std::strlen(name) <= channel::MAX_NAME_LENGTH;
}

// Only regular files are removed, and no link is followed: neither tmp/ itself nor an
// entry in it, so that a link cannot lead the clean-up to files outside the Maildir.
void clean_tmp() {
    int at = open("tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0)
        return;
    DIR* directory = fdopendir(at);
    if (directory == nullptr) {
        close(at);
        return;
    }
    std::time_t limit = std::time(nullptr) - TMP_AGE_LIMIT;
    while (const dirent* entry = readdir(directory)) {
        struct stat status;
        if (!admitted(entry->d_name) ||
            fstatat(at, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(status.st_mode) && status.st_atime < limit)
            unlinkat(at, entry->d_name, 0);
    }
    closedir(directory);
}

// Errors by which a filesystem says that its storage cannot be reached or lost track of
// the directory: what the mailbox holds cannot be known now, but can be later.
bool storage_failure(int error) {
    return error == ENOTCONN || error == EIO || error == ESTALE || error == EBADFD ||
           error == ETIMEDOUT;
}

// Logs the directory that could not be read ("new", "cur", or nullptr for the Maildir),
// refuses the session with a reply that invites the client back, and ends it: nothing
// was marked, so nothing is committed.
[[noreturn]] void end_on_storage_failure(const char* subdirectory) {
    if (subdirectory != nullptr)
        log_unreadable_directory(subdirectory);
    else
        syslog(LOG_ERR, "[%s][%s] unable to read directory %s: %m", settings.remote_host,
               settings.user, logged_maildir());
    channel::send_reply("-ERR unable to read maildir, try again later");
    std::exit(0);
}

void scan_directory(const char* name, std::uint32_t flags, ScannedFiles& scanned) {
    DIR* directory = opendir(name);
    if (directory == nullptr) {
        if (storage_failure(errno))
            end_on_storage_failure(name);
        if (errno != ENOENT)
            log_unreadable_directory(name);
        return;
    }
    // stat relative to the open directory, following links as stat on "new/<name>" would,
    // spares the kernel a lookup of the directory for every file.
    int at = dirfd(directory);
    bool logged = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0)
                end_on_storage_failure(name);  // the listing stopped short of its end
            break;
        }
        struct stat status;
        if (!admitted(entry->d_name))
            continue;
        if (fstatat(at, entry->d_name, &status, 0) != 0) {
            if (storage_failure(errno))
                end_on_storage_failure(name);
            // A link to nowhere is no message. Anything else, such as a directory that
            // may be listed but not searched, hides every file of it: said once.
            if (errno != ENOENT && !logged)
                log_unreadable_directory(name);
            logged = logged || errno != ENOENT;
            continue;
        }
        if (!S_ISREG(status.st_mode))
            continue;
        // A file that cannot be added is simply missing; add_message has logged why.
        if (add_message(entry->d_name, status.st_size, status.st_mtime, flags))
            note_scanned_file(scanned, status.st_dev, status.st_ino);
    }
    closedir(directory);
}

const char* choose_maildir() {
    if (settings.maildir != nullptr)
        return settings.maildir;
    if (const char* from_environment = std::getenv("MAILDIR"))
        return from_environment;
    return "Maildir";
}

}  // namespace

void open_mailbox() {
    settings.maildir = choose_maildir();
    MessageTable& table = message_table;
    if (chdir(settings.maildir) == 0) {
        note_maildir_entered();
        clean_tmp();
        ScannedFiles scanned;
        scan_directory("new", MSG_IN_NEW, scanned);
        scan_directory("cur", 0, scanned);
        list_each_file_once(scanned);
        place_messages();
        table.initial_count = table.count;
        table.initial_bytes = table.live_bytes;
    } else if (errno == ENOENT) {
        // Mail delivered elsewhere (an mbox in /var/mail, say) or not yet at all: the
        // mailbox is empty, and the log names the directory the mail was looked for in.
        syslog(LOG_INFO, "[%s][%s] no Maildir at %s", settings.remote_host, settings.user,
               logged_maildir());
    } else if (storage_failure(errno)) {
        end_on_storage_failure(nullptr);
    } else {
        syslog(LOG_ERR, "[%s][%s] unable to read directory %s: %m", settings.remote_host,
               settings.user, logged_maildir());
    }
    send_mailbox_report();
}

void log_unreadable_directory(const char* subdirectory) {
    syslog(LOG_ERR, "[%s][%s] unable to read directory %s/%s: %m", settings.remote_host,
           settings.user, logged_maildir(), subdirectory);
}

}  // namespace maildir
