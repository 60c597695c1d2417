// One message per file: the scan's notes of device and inode, sorted once to find the
// files listed under more than one name, and the names the commit removes afterwards.
// A name is removed only while it is still the file the scan saw, and never when it would
// be the last name of a message that stays.
#include "maildir/same_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace maildir {

namespace {

// A name the scan took out of the table, and the entry that stayed for its file.
struct ExtraName {
    std::uint64_t inode;
    std::uint64_t device;
    const char* path;       // "new/<name>" or "cur/<name>"
    const char* kept_name;  // the entry that stayed: its name and whether it lies in new/
    bool kept_in_new;
    bool message_removed;   // the commit removed the entry that stayed
};

struct ExtraNames {
    ExtraName* names = nullptr;
    int count = 0;
    int capacity = 0;
};

constinit ExtraNames extra_names{};

bool same_file(const ScannedFile& a, const ScannedFile& b) {
    return a.inode == b.inode && a.device == b.device;
}

bool in_new(int index) {
    return (message_table.entries[index]->flags & MSG_IN_NEW) != 0;
}

// Remembers the name of entry for the commit, with kept, the entry that stays for its
// file. Both names are copied: the entries are laid out anew after the scan. Without
// memory the name is only left in place, logged.
void keep_extra_name(const MessageEntry* entry, const MessageEntry* kept,
                     const ScannedFile& file) {
    ExtraNames& extra = extra_names;
    std::size_t kept_length = std::strlen(entry_name(kept));
    std::size_t bytes = 4 + std::strlen(entry_name(entry)) + 1 + kept_length + 1;
    char* text = static_cast<char*>(std::malloc(bytes));
    if (text == nullptr) {
        log_no_memory(bytes);
        return;
    }
    if (extra.count == extra.capacity && !grow_array(extra.names, extra.capacity, 4)) {
        std::free(text);
        return;
    }
    // The scan admits no name too long for a path.
    char* kept_name = write_entry_path(text, entry) + 1;
    std::memcpy(kept_name, entry_name(kept), kept_length + 1);
    extra.names[extra.count++] = {file.inode, file.device, text, kept_name,
                                  (kept->flags & MSG_IN_NEW) != 0, false};
}

// Of one file's entries (the notes in order of adding) keeps the first in cur/, else the
// first; takes the others out of the table, leaving nullptr in their places.
void keep_one(const ScannedFile* group, int size) {
    MessageTable& table = message_table;
    const ScannedFile* kept = group;
    for (const ScannedFile* file = group; file < group + size; ++file) {
        if (!in_new(file->index)) {
            kept = file;
            break;
        }
    }
    for (const ScannedFile* file = group; file < group + size; ++file) {
        if (file == kept)
            continue;
        MessageEntry*& entry = table.entries[file->index];
        keep_extra_name(entry, table.entries[kept->index], *file);
        table.live_count -= 1;
        table.live_bytes -= entry->size;
        entry = nullptr;
    }
}

}  // namespace

void note_scanned_file(ScannedFiles& scanned, dev_t device, ino_t inode) {
    if (scanned.count == scanned.capacity &&
        !grow_array(scanned.files, scanned.capacity, FIRST_CAPACITY))
        return;
    scanned.files[scanned.count++] = {inode, device, message_table.count - 1};
}

void list_each_file_once(ScannedFiles& scanned) {
    ScannedFile* files = scanned.files;
    int n = scanned.count;
    // Sorted by file, and each file's entries in the order of adding.
    std::sort(files, files + n, [](const ScannedFile& a, const ScannedFile& b) {
        return std::tie(a.inode, a.device, a.index) < std::tie(b.inode, b.device, b.index);
    });
    bool any_taken = false;
    for (int first = 0, end = 0; first < n; first = end) {
        for (end = first + 1; end < n && same_file(files[end], files[first]); ++end) {
        }
        if (end - first > 1) {
            keep_one(files + first, end - first);
            any_taken = true;
        }
    }
    std::free(files);
    scanned = {};
    if (!any_taken)
        return;
    MessageTable& table = message_table;
    MessageEntry** end = std::remove(table.entries, table.entries + table.count, nullptr);
    table.count = static_cast<int>(end - table.entries);
}

void note_removed_message(const MessageEntry* entry) {
    bool in_new = (entry->flags & MSG_IN_NEW) != 0;
    for (int i = 0; i < extra_names.count; ++i) {
        ExtraName& extra = extra_names.names[i];
        if (extra.kept_in_new == in_new && std::strcmp(extra.kept_name, entry_name(entry)) == 0)
            extra.message_removed = true;
    }
}

int extra_name_count() {
    return extra_names.count;
}

const char* remove_extra_name(int index) {
    const ExtraName& extra = extra_names.names[index];
    struct stat status;
    if (lstat(extra.path, &status) != 0 || status.st_ino != extra.inode ||
        status.st_dev != extra.device)
        return nullptr;  // gone, or another file now: not the scan's to remove
    bool spare = std::strncmp(extra.path, "new/", 4) == 0 && status.st_nlink > 1;
    if (!extra.message_removed && !spare)
        return nullptr;
    if (unlink(extra.path) != 0 && errno != ENOENT && extra.message_removed)
        return extra.path;
    return nullptr;
}

}  // namespace maildir
