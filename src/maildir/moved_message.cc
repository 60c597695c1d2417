// Finding messages that left new/ since the scan: one read of cur/ for all of them, each
// file matched by unique name, the session's own files in cur/ never taken for another.
// Runs only when a file is missing, so a Maildir that no one else touches pays nothing.
#include "maildir/moved_message.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <syslog.h>

#include "maildir/scan.h"
#include "settings.h"

namespace maildir {

namespace {

std::string_view unique_name(const char* name) {
    return std::string_view(name, unique_length(name));
}

// A slot of the sought list holds a table index, or its complement once found.
std::string_view unique_name(int slot) {
    return unique_name(entry_name(message_table.entries[slot < 0 ? ~slot : slot]));
}

struct ByUniqueName {
    bool operator()(int a, int b) const { return unique_name(a) < unique_name(b); }
    bool operator()(int a, std::string_view b) const { return unique_name(a) < b; }
    bool operator()(std::string_view a, int b) const { return a < unique_name(b); }
};

// The messages sought, sorted by unique name, and the session's own entries that share
// a unique name with one of them: their files in cur/ belong to no one sought.
struct Search {
    int* missing;
    int count;
    const MessageEntry** own = nullptr;
    int own_count = 0;
    int own_capacity = 0;
};

// The sought messages with this unique name: [first, last) of missing.
std::pair<int*, int*> sought(const Search& search, std::string_view unique) {
    return std::equal_range(search.missing, search.missing + search.count, unique,
                            ByUniqueName{});
}

bool add_own(Search& search, const MessageEntry* entry) {
    if (search.own_count == search.own_capacity &&
        !grow_array(search.own, search.own_capacity, 16))
        return false;
    search.own[search.own_count++] = entry;
    return true;
}

// Gathers every entry that is not sought but shares a unique name with one that is.
bool gather_own(Search& search) {
    for (int i = 0; i < message_table.count; ++i) {
        auto [first, last] = sought(search, unique_name(i));
        if (first != last && std::find(first, last, i) == last &&
            !add_own(search, message_table.entries[i]))
            return false;
    }
    return true;
}

bool is_own(const Search& search, const char* path) {
    char own_path[CUR_PATH_SIZE];
    for (int k = 0; k < search.own_count; ++k) {
        if (cur_path(search.own[k], own_path) && std::strcmp(own_path, path) == 0)
            return true;
    }
    return false;
}

}  // namespace

std::size_t unique_length(const char* name) {
    const char* colon = name[0] != '\0' ? std::strchr(name + 1, ':') : nullptr;
    return colon != nullptr ? static_cast<std::size_t>(colon - name) : std::strlen(name);
}

bool cur_path(const MessageEntry* entry, char (&path)[CUR_PATH_SIZE]) {
    const char* name = entry_name(entry);
    std::size_t length = std::strlen(name);
    if (length > channel::MAX_NAME_LENGTH)
        return false;
    std::memcpy(path, "cur/", 4);
    std::memcpy(path + 4, name, length + 1);
    if ((entry->flags & MSG_IN_NEW) && unique_length(name) == length)
        std::memcpy(path + 4 + length, ":2", 3);
    return true;
}

bool find_moved(int* missing, int count, FoundMessage found, void* context) {
    Search search{missing, count};
    std::sort(missing, missing + count, ByUniqueName{});
    bool complete = gather_own(search);
    DIR* directory = complete ? opendir("cur") : nullptr;
    if (complete && directory == nullptr) {
        complete = errno == ENOENT;  // no cur/: nothing was moved there
        if (!complete)
            log_unreadable_directory("cur");
    }
    // Each sought message is found once: a found one is taken out of its range's count.
    int left = count;
    char path[CUR_PATH_SIZE];
    while (directory != nullptr && left > 0) {
        errno = 0;
        const dirent* file = readdir(directory);
        if (file == nullptr) {
            if (errno != 0) {
                log_unreadable_directory("cur");
                complete = false;
            }
            break;
        }
        const char* name = file->d_name;
        std::size_t unique = unique_length(name);
        std::size_t length = std::strlen(name);
        if (name[0] == '.' || unique == length || length > channel::MAX_NAME_LENGTH)
            continue;
        auto [first, last] = sought(search, std::string_view(name, unique));
        first = std::find_if(first, last, [](int index) { return index >= 0; });
        if (first == last)
            continue;
        std::memcpy(path, "cur/", 4);
        std::memcpy(path + 4, name, length + 1);
        if (is_own(search, path))
            continue;
        int index = *first;
        *first = ~index;  // found; it keeps its place in the order
        --left;
        if (!found(index, path, context))
            break;
    }
    if (directory != nullptr)
        closedir(directory);
    std::free(search.own);
    return complete;
}

}  // namespace maildir
