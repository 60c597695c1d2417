// The entry arena: the blocks that message entries are carved from, and their copy into
// table order. The current block is the table's arena fields; the list of blocks is here.
#pragma once

#include <cstddef>

#include "maildir/message_table.h"

namespace maildir {

inline constexpr int FIRST_BLOCK_LIST_CAPACITY = 16;

// Every entry block, so that the old ones can be given back once the entries are laid anew.
struct EntryArena {
    char** blocks = nullptr;
    int block_count = 0;
    int block_capacity = 0;       // 0, then 16, doubled when full
    bool block_unlisted = false;  // a block could not be listed: the layout must stay
};

extern EntryArena entry_arena;

// The bytes an entry with a name of name_length characters takes in its block: the fixed
// fields, the name and its NUL, rounded up to alignof(MessageEntry).
int footprint_of(std::size_t name_length);

// Where the next entry, with a name of name_length characters, goes: in the current
// block, or in a new one when it does not fit there. The room stays free until
// take_entry_room. On an allocation failure logs it and returns nullptr.
MessageEntry* entry_room(std::size_t name_length);
void take_entry_room(std::size_t name_length);

// Copies the entries, in table order, into new blocks carved by the same rule and gives
// the old ones back, so that walks of the table in message order do not miss the cache
// on every entry. Without memory for a new block it stops: entries already copied keep
// their copies, the rest stay where they are.
void lay_out_in_order();

}  // namespace maildir
