// The entry arena: blocks of ENTRY_BLOCK_SIZE bytes, each entry carved from the current
// one, every block listed so that it can be given back once the entries are laid anew.
#include "maildir/entry_arena.h"

#include <cstdlib>
#include <cstring>

#include "channel/line_buffer.h"

namespace maildir {

constinit EntryArena entry_arena{};

namespace {

constexpr int ALIGNMENT = alignof(MessageEntry);
static_assert(ENTRY_BLOCK_SIZE % ALIGNMENT == 0);
// The largest entry, with the longest admitted name, fits an empty block.
static_assert(sizeof(MessageEntry) + channel::MAX_NAME_LENGTH + 1 <= ENTRY_BLOCK_SIZE);

// Adds a block to the list; false, logged and with the list as it was, without memory.
bool list_block(void* block) {
    EntryArena& arena = entry_arena;
    if (arena.block_count == arena.block_capacity &&
        !grow_array(arena.blocks, arena.block_capacity, FIRST_BLOCK_LIST_CAPACITY))
        return false;
    arena.blocks[arena.block_count] = static_cast<char*>(block);
    arena.block_count += 1;
    return true;
}

}  // namespace

int footprint_of(std::size_t name_length) {
    std::size_t bytes = sizeof(MessageEntry) + name_length + 1;
    return static_cast<int>((bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
}

MessageEntry* entry_room(std::size_t name_length) {
    MessageTable& table = message_table;
    if (table.arena_left < footprint_of(name_length)) {
        void* block = std::malloc(ENTRY_BLOCK_SIZE);
        if (block == nullptr) {
            log_no_memory(ENTRY_BLOCK_SIZE);
            return nullptr;
        }
        // An unlisted block serves all the same; only the new layout is lost.
        if (!list_block(block))
            entry_arena.block_unlisted = true;
        table.arena_next = static_cast<char*>(block);
        table.arena_left = ENTRY_BLOCK_SIZE;
    }
    return reinterpret_cast<MessageEntry*>(table.arena_next);
}

void take_entry_room(std::size_t name_length) {
    int footprint = footprint_of(name_length);
    message_table.arena_next += footprint;
    message_table.arena_left -= footprint;
}

// The scan adds entries in directory order, unrelated to their times, so without this
// every walk of the table (LIST, UIDL, RSET, the commit) would miss the cache on nearly
// every entry. Every block stays listed when memory runs out. Needs every block listed,
// or it could not tell which ones to give back.
void lay_out_in_order() {
    MessageTable& table = message_table;
    EntryArena& arena = entry_arena;
    if (arena.block_unlisted)
        return;
    int old_blocks = arena.block_count;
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
            if (block == nullptr) {
                log_no_memory(ENTRY_BLOCK_SIZE);
                return;
            }
            if (!list_block(block)) {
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
        std::free(arena.blocks[k]);
    arena.block_count -= old_blocks;
    std::memmove(arena.blocks, arena.blocks + old_blocks,
                 static_cast<std::size_t>(arena.block_count) * sizeof(char*));
    table.arena_next = next;
    table.arena_left = left;
}

}  // namespace maildir
