// Finding messages that left new/ since the scan: one read of cur/ for all of them, each
// file matched by unique name, the session's own files in cur/ never taken for another.
// Runs only when a file is missing, so a Maildir that no one else touches pays nothing.
#include "maildir/moved_message.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "maildir/scan.h"
#include "maildir/unique_id.h"

namespace maildir {

namespace {

// A slot of the sought list holds a table index, or its complement once found.
std::string_view unique_name_of(int slot) {
    return unique_name(entry_name(message_table.entries[slot < 0 ? ~slot : slot]));
}

struct ByUniqueName {
    bool operator()(int a, int b) const { return unique_name_of(a) < unique_name_of(b); }
    bool operator()(int a, std::string_view b) const { return unique_name_of(a) < b; }
    bool operator()(std::string_view a, int b) const { return a < unique_name_of(b); }
};

// The sought messages with this unique name: [first, last) of missing.
std::pair<int*, int*> sought(const MovedSearch& search, std::string_view unique) {
    return std::equal_range(search.missing, search.missing + search.count, unique,
                            ByUniqueName{});
}

bool add_own(MovedSearch& search, const MessageEntry* entry) {
    if (search.own_count == search.own_capacity &&
        !grow_array(search.own, search.own_capacity, 16))
        return false;
    search.own[search.own_count++] = entry;
    return true;
}

// Gathers every entry that is not sought but shares a unique name with one that is.
bool gather_own(MovedSearch& search) {
    for (int i = 0; i < message_table.count; ++i) {
        auto [first, last] = sought(search, unique_name_of(i));
        if (first != last && std::find(first, last, i) == last &&
            !add_own(search, message_table.entries[i]))
            return false;
    }
    return true;
}

bool is_own(const MovedSearch& search, const char* path) {
    char own_path[CUR_PATH_SIZE];
    for (int k = 0; k < search.own_count; ++k) {
        const MessageEntry* entry = search.own[k];
        if (cur_path(entry_name(entry), entry->flags, own_path) &&
            std::strcmp(own_path, path) == 0)
            return true;
    }
    return false;
}

// Ends the search as incomplete: cur/ cannot be read (error, logged with it) or read on.
void stop_unread(MovedSearch& search, int error) {
    search.error = error;
    errno = error;
    log_unreadable_directory("cur");
}

}  // namespace

void start_moved_search(MovedSearch& search, int* missing, int count) {
    search = MovedSearch{};
    search.missing = missing;
    search.count = count;
    search.left = count;
    std::sort(missing, missing + count, ByUniqueName{});
    if (!gather_own(search)) {
        search.error = ENOMEM;  // logged by grow_array
        return;
    }
    search.directory = opendir("cur");
    // Without cur/ nothing was moved there.
    if (search.directory == nullptr && errno != ENOENT)
        stop_unread(search, errno);
}

bool next_moved(MovedSearch& search, int& index, char (&path)[CUR_PATH_SIZE]) {
    // Each sought message is found once: a found one is taken out of its range's count.
    while (search.directory != nullptr && search.left > 0) {
        errno = 0;
        const dirent* file = readdir(search.directory);
        if (file == nullptr) {
            if (errno != 0)
                stop_unread(search, errno);
            closedir(search.directory);
            search.directory = nullptr;
            break;
        }
        const char* name = file->d_name;
        std::string_view unique = unique_name(name);
        if (name[0] == '.' || unique.size() == std::strlen(name))
            continue;
        auto [first, last] = sought(search, unique);
        first = std::find_if(first, last, [](int slot) { return slot >= 0; });
        if (first == last || !cur_path(name, 0, path) || is_own(search, path))
            continue;
        index = *first;
        *first = ~index;  // found; it keeps its place in the order
        --search.left;
        return true;
    }
    return false;
}

bool end_moved_search(MovedSearch& search) {
    if (search.directory != nullptr)
        closedir(search.directory);
    search.directory = nullptr;
    std::free(search.own);
    search.own = nullptr;
    return search.error == 0;
}

}  // namespace maildir
