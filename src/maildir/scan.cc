// Opening the mailbox: the tmp/ clean-up and the scan of new/ and cur/.
// A directory that cannot be read contributes nothing, and the session goes on; one that
// is missing says nothing, one that exists is logged, since it hides mail. Failures in
// tmp/ hide none and are ignored.
#include "maildir/scan.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "maildir/message_table.h"
#include "maildir/placement.h"
#include "settings.h"

namespace maildir {

namespace {

// Dot-names ("." and ".." among them) and names too long for a path are passed over.
bool admitted(const char* name) {
    return name[0] != '.' && std::strlen(name) <= channel::MAX_NAME_LENGTH;
}

// Builds "<dir>/<name>" in the LineBuffer; nullptr for a name that is not admitted.
const char* entry_path(const char* directory, const char* name) {
    if (!admitted(name))
        return nullptr;
    std::size_t length = std::strlen(name);
    char* path = channel::line_buffer.text.data();
    std::memcpy(path, directory, 3);
    path[3] = '/';
    std::memcpy(path + 4, name, length + 1);
    return path;
}

void clean_tmp() {
    DIR* directory = opendir("tmp");
    if (directory == nullptr)
        return;
    std::time_t limit = std::time(nullptr) - TMP_AGE_LIMIT;
    while (const dirent* entry = readdir(directory)) {
        const char* path = entry_path("tmp", entry->d_name);
        struct stat status;
        if (path == nullptr || stat(path, &status) != 0)
            continue;
        if (status.st_atime < limit)
            unlink(path);
    }
    closedir(directory);
}

void scan_directory(const char* name, std::uint32_t flags) {
    DIR* directory = opendir(name);
    if (directory == nullptr) {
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
                log_unreadable_directory(name);
            break;
        }
        struct stat status;
        if (!admitted(entry->d_name))
            continue;
        if (fstatat(at, entry->d_name, &status, 0) != 0) {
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
        (void)add_message(entry->d_name, status.st_size, status.st_mtime, flags);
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
        clean_tmp();
        scan_directory("new", MSG_IN_NEW);
        scan_directory("cur", 0);
        place_messages();
        table.initial_count = table.count;
        table.initial_bytes = table.live_bytes;
    } else if (errno != ENOENT) {
        syslog(LOG_ERR, "[%s][%s] unable to read directory %s: %m", settings.remote_host,
               settings.user, settings.maildir);
    }
    send_mailbox_report();
}

void log_unreadable_directory(const char* subdirectory) {
    syslog(LOG_ERR, "[%s][%s] unable to read directory %s/%s: %m", settings.remote_host,
           settings.user, settings.maildir, subdirectory);
}

}  // namespace maildir
