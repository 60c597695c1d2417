// MessageEntry and MessageTable: the session's picture of the mailbox, oldest first.
// Message number n is entries[n - 1]; no entry moves once the scan has placed them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "channel/line_buffer.h"

namespace maildir {

inline constexpr std::uint32_t MSG_DELETED = 1u << 0;  // marked by DELE, cleared by RSET
inline constexpr std::uint32_t MSG_IN_NEW = 1u << 1;   // the file lies in new/, else cur/

inline constexpr int ENTRY_BLOCK_SIZE = 10240;
inline constexpr int FIRST_CAPACITY = 128;

// One message file. The name and its NUL follow the fixed fields in the same block.
struct MessageEntry {
    std::uint32_t flags = 0;
    std::int64_t size = 0;   // bytes, as stat reported during the scan
    std::int64_t mtime = 0;  // whole seconds; the sort key
};

// A sum of message sizes, exact for any table (2^31 entries of up to 2^63 - 1 bytes each):
// a total that wrapped or stuck at a bound would come out wrong after DELE or RSET.
using ByteTotal = __int128;

// A total as replies and log lines print it (%ld): at most the largest long.
long printed_bytes(ByteTotal total);

struct MessageTable {
    MessageEntry** entries = nullptr;  // none until the first entry
    int count = 0;                     // entries held, deleted ones included
    int capacity = 0;                  // 0, then 128, doubled when full
    int live_count = 0;                // entries without MSG_DELETED
    ByteTotal live_bytes = 0;          // sum of their sizes
    int initial_count = 0;             // count at the end of the scan
    ByteTotal initial_bytes = 0;       // sum of all sizes at the end of the scan
    char* arena_next = nullptr;        // where the next entry goes in the current block
    int arena_left = 0;                // bytes still free there; a multiple of the alignment
};

extern MessageTable message_table;

inline char* entry_name(MessageEntry* entry) {
    return reinterpret_cast<char*>(entry + 1);
}
inline const char* entry_name(const MessageEntry* entry) {
    return reinterpret_cast<const char*>(entry + 1);
}

// Copies name into a new entry appended to the table, where it waits for place_messages;
// counts it in count, live_count and live_bytes. On an allocation failure logs it and
// leaves the table as it was.
[[nodiscard]] bool add_message(const char* name, std::int64_t size, std::int64_t mtime,
                               std::uint32_t flags);

// Logs "unable to allocate %zu bytes of memory" at LOG_ERR.
void log_no_memory(std::size_t bytes);

// Gives a growable array room for more: first_capacity items when it has none, else twice
// its capacity. Without memory logs that, returns false and leaves the array as it was.
template <typename Item>
[[nodiscard]] bool grow_array(Item*& items, int& capacity, int first_capacity) {
    int grown_capacity = capacity == 0 ? first_capacity : capacity * 2;
    std::size_t bytes = static_cast<std::size_t>(grown_capacity) * sizeof(Item);
    void* grown = std::realloc(items, bytes);
    if (grown == nullptr) {
        log_no_memory(bytes);
        return false;
    }
    items = static_cast<Item*>(grown);
    capacity = grown_capacity;
    return true;
}

// Sends the mailbox report "+OK maildir: %d message(s) %ld octet(s)" of the messages not
// marked deleted.
void send_mailbox_report();

// Writes "new/" or "cur/" and the entry's name with its NUL at path, which has room for
// "cur/", the longest admitted name and NUL; returns where the NUL lies, or nullptr for a
// name too long.
char* write_entry_path(char* path, const MessageEntry* entry);

// "new/" or "cur/" and the entry's name, in the LineBuffer; nullptr for a name too long.
const char* message_path(int index);

// "cur/", the longest admitted name, ":2" and NUL.
inline constexpr std::size_t CUR_PATH_SIZE = 4 + channel::MAX_NAME_LENGTH + 2 + 1;

// Writes into path where a file of that name lies in cur/: "cur/" and the name; with
// MSG_IN_NEW in flags, the name that the move into cur/ gives it, with ":2" appended
// unless a colon ends its unique name. False, with nothing written, for a name too long.
bool cur_path(const char* name, std::uint32_t flags, char (&path)[CUR_PATH_SIZE]);

}  // namespace maildir
