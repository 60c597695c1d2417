// The message table: entries carved from blocks, a growable pointer array, paths, and
// the entries laid out afresh in table order once placed.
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

void log_no_memory(std::size_t bytes) {
    syslog(LOG_ERR, "unable to allocate %zu bytes of memory", bytes);
}

bool grow_pointer_array() {
    MessageTable& table = message_table;
    int capacity = table.capacity == 0 ? FIRST_CAPACITY : table.capacity * 2;
    std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(MessageEntry*);
    void* grown = std::realloc(table.entries, bytes);
    if (grown == nullptr) {
        log_no_memory(bytes);
        return false;
    }
    table.entries = static_cast<MessageEntry**>(grown);
    table.capacity = capacity;
    return true;
}

// Adds a block to the table's list; false, with the list as it was, without memory.
bool list_block(MessageTable& table, void* block) {
    if (table.block_count == table.block_capacity) {
        int capacity = table.block_capacity == 0 ? FIRST_BLOCK_LIST_CAPACITY
                                                 : table.block_capacity * 2;
        void* grown = std::realloc(table.blocks, static_cast<std::size_t>(capacity) *
                                                     sizeof(char*));
        if (grown == nullptr)
            return false;
        table.blocks = static_cast<char**>(grown);
        table.block_capacity = capacity;
    }
    table.blocks[table.block_count] = static_cast<char*>(block);
    table.block_count += 1;
    return true;
}

}  // namespace

// Copies the entries, in table order, into new blocks carved by the same rule, and gives
// the old blocks back. The scan adds entries in directory order, unrelated to their
// times, so without this every walk of the table (LIST, UIDL, RSET, the commit) would
// miss the cache on nearly every entry. Without memory for a new block it stops: the
// entries copied so far keep their copies, the rest stay where they are, and every block
// stays listed. Needs every block listed, or it could not tell which ones to give back.
void lay_out_in_order() {
    MessageTable& table = message_table;
    if (table.block_unlisted)
        return;
    int old_blocks = table.block_count;
    char* next = nullptr;
    int left = 0;
    constexpr int FETCH_AHEAD = 16;  // the old places are still scattered
    for (int i = 0; i < table.count; ++i) {
        if (i + FETCH_AHEAD < table.count)
            __builtin_prefetch(table.entries[i + FETCH_AHEAD]);
        const MessageEntry* entry = table.entries[i];
        std::size_t name_length = std::strlen(entry_name(entry));
        int footprint = footprint_of(name_length);
        if (left < footprint) {
            void* block = std::malloc(ENTRY_BLOCK_SIZE);
            if (block == nullptr)
                return;
            if (!list_block(table, block)) {
                std::free(block);
                return;
            }
            next = static_cast<char*>(block);
            left = ENTRY_BLOCK_SIZE;
        }
        std::memcpy(next, entry, sizeof(MessageEntry) + name_length + 1);
        table.entries[i] = reinterpret_cast<MessageEntry*>(next);
        next += footprint;
        left -= footprint;
    }
    for (int k = 0; k < old_blocks; ++k)
        std::free(table.blocks[k]);
    table.block_count -= old_blocks;
    std::memmove(table.blocks, table.blocks + old_blocks,
                 static_cast<std::size_t>(table.block_count) * sizeof(char*));
    table.arena_next = next;
    table.arena_left = left;
}


bool add_message(const char* name, std::int64_t size, std::int64_t mtime, std::uint32_t flags) {
    MessageTable& table = message_table;
    std::size_t name_length = std::strlen(name);
    int footprint = footprint_of(name_length);
    if (table.arena_left < footprint) {
        void* block = std::malloc(ENTRY_BLOCK_SIZE);
        if (block == nullptr) {
            log_no_memory(ENTRY_BLOCK_SIZE);
            return false;
        }
        if (!list_block(table, block))
            table.block_unlisted = true;  // it serves all the same; only the new layout is lost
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

    table.entries[table.count] = entry;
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
