// The message table: entries carved from blocks, a pointer array put in time order.
#include "maildir/message_table.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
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

// The index that the insertion rule picks in a table of `count` entries sorted by time,
// of which `less` have a smaller time and `equal` the same: its probes compare times
// only, so they can be replayed on these counts. Without an equal entry the search ends
// behind the smaller ones; with some, at the first probe that falls among them.
int rule_index(int less, int equal, int count) {
    if (equal == 0)
        return less;
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (mid < less)
            lo = mid + 1;
        else if (mid < less + equal)
            return mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// The rule itself, one insertion after another in place: quadratic, but it needs no
// memory, for when the work space of place_messages cannot be had.
void insert_one_by_one(MessageTable& table) {
    for (int added = table.placed; added < table.count; ++added) {
        MessageEntry* entry = table.entries[added];
        int lo = 0;
        int hi = added - 1;
        while (lo <= hi) {
            int mid = lo + (hi - lo) / 2;
            std::int64_t probe = table.entries[mid]->mtime;
            if (probe == entry->mtime) {
                lo = mid;
                break;
            }
            if (probe < entry->mtime)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        std::memmove(table.entries + lo + 1, table.entries + lo,
                     static_cast<std::size_t>(added - lo) * sizeof(MessageEntry*));
        table.entries[lo] = entry;
    }
}

// Work space of place_messages, one allocation: the distinct times in ascending order,
// each entry's index, and a Fenwick tree with a count per distinct time beside it.
struct Scratch {
    std::int64_t* times;  // count slots
    int* index;           // count slots: the index each insertion picks, later the final one
    int* tree;            // count + 1 slots, 1-based
    int* equal;           // count slots: entries so far with the distinct time at that rank
};

void tree_add(int* tree, int size, int position, int delta) {
    for (; position <= size; position += position & -position)
        tree[position] += delta;
}

int tree_prefix(const int* tree, int position) {
    int sum = 0;
    for (; position > 0; position -= position & -position)
        sum += tree[position];
    return sum;
}

// The smallest position whose prefix sum reaches k (k >= 1 and at most the total).
int tree_find(const int* tree, int size, int k) {
    int position = 0;
    int step = 1;
    while (step * 2 <= size)
        step *= 2;
    for (; step > 0; step /= 2) {
        if (position + step <= size && tree[position + step] < k) {
            position += step;
            k -= tree[position];
        }
    }
    return position + 1;
}

// Replays the insertions in the order of adding: for each, the entries added before it
// with a smaller and with an equal time give the index the rule picks. Entries already
// placed count as appended one by one, which leaves them where they stand.
void replay_insertions(const MessageTable& table, Scratch& work) {
    int n = table.count;
    for (int i = 0; i < n; ++i)
        work.times[i] = table.entries[i]->mtime;
    std::sort(work.times, work.times + n);
    int distinct = static_cast<int>(std::unique(work.times, work.times + n) - work.times);
    std::fill(work.tree, work.tree + distinct + 1, 0);
    std::fill(work.equal, work.equal + distinct, 0);
    for (int i = 0; i < n; ++i) {
        std::int64_t mtime = table.entries[i]->mtime;
        int rank = static_cast<int>(std::lower_bound(work.times, work.times + distinct, mtime) -
                                    work.times);
        work.index[i] = i < table.placed
                            ? i
                            : rule_index(tree_prefix(work.tree, rank), work.equal[rank], i);
        tree_add(work.tree, distinct, rank + 1, 1);
        work.equal[rank] += 1;
    }
}

// Entry i stands at index[i] among the first i + 1 entries, and later insertions keep
// their relative order; so, from the last inserted to the first, each entry takes the
// index[i]-th place still free. The final places are then applied in place, cycle by cycle.
void place_from_last(MessageTable& table, Scratch& work) {
    int n = table.count;
    for (int position = 1; position <= n; ++position)
        work.tree[position] = position & -position;  // every place free
    for (int i = n - 1; i >= 0; --i) {
        int place = tree_find(work.tree, n, work.index[i] + 1);
        tree_add(work.tree, n, place, -1);
        work.index[i] = place - 1;
    }
    for (int i = 0; i < n; ++i) {
        while (work.index[i] != i) {
            int target = work.index[i];
            std::swap(table.entries[i], table.entries[target]);
            std::swap(work.index[i], work.index[target]);
        }
    }
}

}  // namespace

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

void place_messages() {
    MessageTable& table = message_table;
    if (table.placed == table.count)
        return;
    std::size_t n = static_cast<std::size_t>(table.count);
    std::size_t bytes = n * (sizeof(std::int64_t) + 3 * sizeof(int)) + sizeof(int);
    void* scratch = std::malloc(bytes);
    if (scratch == nullptr) {
        log_no_memory(bytes);
        insert_one_by_one(table);
    } else {
        Scratch work;
        work.times = static_cast<std::int64_t*>(scratch);
        work.index = reinterpret_cast<int*>(work.times + n);
        work.tree = work.index + n;
        work.equal = work.tree + n + 1;
        replay_insertions(table, work);
        place_from_last(table, work);
        std::free(scratch);  // only the work space; the table itself is never freed
    }
    table.placed = table.count;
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
