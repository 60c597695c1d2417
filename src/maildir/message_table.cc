// The message table: entries carved from blocks, a pointer array kept in time order.
#include "maildir/message_table.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "channel/line_buffer.h"

namespace maildir {

constinit MessageTable message_table{};

namespace {

constexpr int ALIGNMENT = alignof(MessageEntry);
static_assert(ENTRY_BLOCK_SIZE % ALIGNMENT == 0);
// The largest entry, with the longest admitted name, fits an empty block.
static_assert(sizeof(MessageEntry) + channel::MAX_NAME_LENGTH + 1 <= ENTRY_BLOCK_SIZE);

int footprint_of(std::size_t name_length) {
    std::size_t bytes = sizeof(MessageEntry) + name_length + 1;
    return static_cast<int>((bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
}

// The index the insertion rule chooses: the first probe with an equal time wins.
int insertion_index(std::int64_t mtime) {
    const MessageTable& table = message_table;
    if (table.count == 0)
        return 0;
    int lo = 0;
    int hi = table.count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        std::int64_t probe = table.entries[mid]->mtime;
        if (probe == mtime)
            return mid;
        if (probe < mtime)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return lo;
}

bool grow_pointer_array() {
    MessageTable& table = message_table;
    int capacity = table.capacity == 0 ? FIRST_CAPACITY : table.capacity * 2;
    std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(MessageEntry*);
    void* grown = std::realloc(table.entries, bytes);
    if (grown == nullptr) {
        syslog(LOG_ERR, "unable to allocate %d bytes of memory", static_cast<int>(bytes));
        return false;
    }
    table.entries = static_cast<MessageEntry**>(grown);
    table.capacity = capacity;
    return true;
}

}  // namespace

bool add_message(const char* name, std::int64_t size, std::int64_t mtime, std::uint32_t flags) {
    MessageTable& table = message_table;
    std::size_t name_length = std::strlen(name);
    int footprint = footprint_of(name_length);
    if (table.arena_left < footprint) {
        void* block = std::malloc(ENTRY_BLOCK_SIZE);
        if (block == nullptr) {
            syslog(LOG_ERR, "unable to allocate %d bytes of memory", ENTRY_BLOCK_SIZE);
            return false;
        }
        table.arena_next = static_cast<char*>(block);
        table.arena_left = ENTRY_BLOCK_SIZE;
    }
    auto* entry = reinterpret_cast<MessageEntry*>(table.arena_next);
    if (table.count == table.capacity && !grow_pointer_array())
        return false;  // the entry's place stays free for the next one
    table.arena_next += footprint;
    table.arena_left -= footprint;
    entry->flags = flags;
    entry->size = size;
    entry->mtime = mtime;
    std::memcpy(entry_name(entry), name, name_length + 1);

    int index = insertion_index(mtime);
    std::memmove(table.entries + index + 1, table.entries + index,
                 static_cast<std::size_t>(table.count - index) * sizeof(MessageEntry*));
    table.entries[index] = entry;
    table.count += 1;
    table.live_count += 1;
    table.live_bytes += size;
    return true;
}

const char* message_path(int index) {
    const MessageEntry* entry = message_table.entries[index];
    const char* name = entry_name(entry);
    std::size_t length = std::strlen(name);
    if (length > channel::MAX_NAME_LENGTH)
        return nullptr;
    char* path = channel::line_buffer.text.data();
    std::memcpy(path, (entry->flags & MSG_IN_NEW) ? "new/" : "cur/", 4);
    std::memcpy(path + 4, name, length + 1);
    return path;
}

}  // namespace maildir
