// Placing the scanned entries in time order in n log n, exactly where inserting them one
// by one with a binary search would have put them.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "maildir/entry_arena.h"
#include "maildir/message_table.h"
#include "maildir/placement.h"

namespace maildir {

constinit Placement placement{};

namespace {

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
    for (int added = placement.placed; added < table.count; ++added) {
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

// Work space of place_messages, one allocation. An entry's final place lies within the
// run of entries with its time, so the work is done per distinct time: the entries are
// dealt out to their runs in the order of adding, each with its offset within the run at
// the moment it was inserted, and every run is then put in order by itself.
struct Scratch {
    std::int64_t* times;    // n: the distinct times, ascending
    MessageEntry** dealt;   // n: the entries by run, each run in the order of adding
    int* offset;            // n: beside each dealt entry, its offset at insertion
    int* rank;              // n + 1: each entry's run; later a Fenwick tree for one run
    int* begin;             // n + 1: where each run starts in dealt
    int* next;              // n: where the next entry of each run is dealt
    int* smaller;           // n + 1: Fenwick tree of entries added so far, by run
};

constexpr std::size_t SCRATCH_PER_ENTRY =
    sizeof(std::int64_t) + sizeof(MessageEntry*) + 5 * sizeof(int);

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

// The index of mtime among the distinct times, which hold it. The search moves its base
// without a branch: the times come in no order, so a branch would be mispredicted often.
int rank_of(const std::int64_t* times, int distinct, std::int64_t mtime) {
    const std::int64_t* base = times;
    for (int length = distinct; length > 1; length -= length / 2)
        base = base[length / 2 - 1] < mtime ? base + length / 2 : base;
    return static_cast<int>(base - times) + (*base < mtime);
}

// Ranks every entry's time among the distinct times and lays out the runs. Returns the
// number of distinct times.
int lay_out_runs(const MessageTable& table, Scratch& work) {
    int n = table.count;
    for (int i = 0; i < n; ++i)
        work.times[i] = table.entries[i]->mtime;
    std::sort(work.times, work.times + n);
    int distinct = static_cast<int>(std::unique(work.times, work.times + n) - work.times);
    std::fill(work.next, work.next + distinct, 0);
    for (int i = 0; i < n; ++i) {
        work.rank[i] = rank_of(work.times, distinct, table.entries[i]->mtime);
        work.next[work.rank[i]] += 1;
    }
    work.begin[0] = 0;
    for (int run = 0; run < distinct; ++run) {
        work.begin[run + 1] = work.begin[run] + work.next[run];
        work.next[run] = work.begin[run];
    }
    return distinct;
}

// Replays the insertions in the order of adding: the entries added before one with a
// smaller and with an equal time give the index the rule picks, and that index less the
// smaller ones is its offset within its run. Entries already placed count as appended
// one by one, which leaves each at the end of its run as it then stood.
void replay_insertions(const MessageTable& table, Scratch& work, int distinct) {
    std::fill(work.smaller, work.smaller + distinct + 1, 0);
    for (int i = 0; i < table.count; ++i) {
        int run = work.rank[i];
        int equal = work.next[run] - work.begin[run];
        int offset = 0;
        if (i < placement.placed) {
            offset = equal;
        } else if (equal > 0) {
            int less = tree_prefix(work.smaller, run);
            offset = rule_index(less, equal, i) - less;
        }
        int slot = work.next[run]++;
        work.dealt[slot] = table.entries[i];
        work.offset[slot] = offset;
        tree_add(work.smaller, distinct, run + 1, 1);
    }
}

// Puts one run in order: later insertions keep the relative order of earlier entries,
// so from the last inserted to the first each entry takes the offset-th place still free.
void place_run(MessageEntry** out, MessageEntry* const* dealt, const int* offset, int size,
               int* tree) {
    if (size == 1) {
        out[0] = dealt[0];
        return;
    }
    for (int position = 1; position <= size; ++position)
        tree[position] = position & -position;  // every place free
    for (int j = size - 1; j >= 0; --j) {
        int place = tree_find(tree, size, offset[j] + 1);
        tree_add(tree, size, place, -1);
        out[place - 1] = dealt[j];
    }
}

}  // namespace

void place_messages() {
    MessageTable& table = message_table;
    if (placement.placed == table.count)
        return;
    std::size_t n = static_cast<std::size_t>(table.count);
    std::size_t bytes = n * SCRATCH_PER_ENTRY + 3 * sizeof(int);
    void* scratch = std::malloc(bytes);
    if (scratch == nullptr) {
        log_no_memory(bytes);
        insert_one_by_one(table);
        placement.placed = table.count;
        lay_out_in_order();
        return;
    }
    Scratch work;
    work.times = static_cast<std::int64_t*>(scratch);
    work.dealt = reinterpret_cast<MessageEntry**>(work.times + n);
    work.offset = reinterpret_cast<int*>(work.dealt + n);
    work.rank = work.offset + n;
    work.begin = work.rank + n + 1;
    work.next = work.begin + n + 1;
    work.smaller = work.next + n;
    int distinct = lay_out_runs(table, work);
    replay_insertions(table, work, distinct);
    for (int run = 0; run < distinct; ++run) {
        int first = work.begin[run];
        place_run(table.entries + first, work.dealt + first, work.offset + first,
                  work.begin[run + 1] - first, work.rank);
    }
    std::free(scratch);  // before the new layout, which needs as much again as the entries
    placement.placed = table.count;
    lay_out_in_order();
}

}  // namespace maildir
