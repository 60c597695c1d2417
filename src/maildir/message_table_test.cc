// The message table called directly: the insertion rule, checked against a plain model of
// it, the memory scheme, allocation failures and the paths of entries.
#include "maildir/message_table.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "channel/line_buffer.h"
#include "maildir/entry_arena.h"
#include "maildir/placement.h"
#include "interposers.h"
#include "unit_support.h"

namespace maildir {
namespace {

constexpr std::size_t POINTER = sizeof(MessageEntry*);

// The names in table order, once the waiting entries are placed.
std::vector<std::string> names() {
    place_messages();
    std::vector<std::string> out;
    for (int i = 0; i < message_table.count; ++i)
        out.emplace_back(entry_name(message_table.entries[i]));
    return out;
}

// Runs call with allocations of `fail` bytes failing (0: none); returns what was logged.
std::string logged_during(std::size_t fail, const std::function<void()>& call) {
    unit::failing_size = fail;
    std::string text = unit::logged(call);
    unit::failing_size = 0;
    return text;
}

// Runs add_message with allocations of `fail` bytes failing; the result and the log.
struct Attempt {
    bool added;
    std::string logged;
};

Attempt add_failing(std::size_t fail, const std::string& name, std::int64_t mtime) {
    bool added = false;
    std::string logged =
        logged_during(fail, [&] { added = add_message(name.c_str(), 1, mtime, 0); });
    return {added, logged};
}

class Table : public unit::StateTest {
protected:
    static void add(const std::string& name, std::int64_t mtime, std::int64_t size = 1) {
        ASSERT_TRUE(add_message(name.c_str(), size, mtime, 0)) << name;
    }
};

// Tests that make allocations fail; skipped where the interposer is not built.
class TableWithoutMemory : public Table {
protected:
    void SetUp() override {
        Table::SetUp();
        if (!unit::HEAP_FAILURES)
            GTEST_SKIP() << "the heap belongs to a sanitizer runtime";
    }
};

TEST_F(Table, EqualTimesGoBeforeTheFirstEqualEntryProbed) {
    add("t10", 10);
    add("t20", 20);
    add("t30", 30);
    add("t20 again", 20);
    EXPECT_EQ(names(), (std::vector<std::string>{"t10", "t20 again", "t20", "t30"}));

    unit::reset_state();
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H"})
        add(name, 1000);
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "E", "G", "H", "F", "D", "B", "A"}));
}

TEST_F(Table, KeepsOldestFirstAndCountsEveryEntry) {
    add("middle", 500, 10);
    add("newest", INT64_MAX, 20);
    add("oldest", -5, 30);  // times compare as signed numbers
    add("between", 499, 40);
    add("newer", 501, 50);
    EXPECT_EQ(names(), (std::vector<std::string>{"oldest", "between", "middle", "newer",
                                                 "newest"}));
    EXPECT_EQ(message_table.count, 5);
    EXPECT_EQ(message_table.live_count, 5);
    EXPECT_EQ(message_table.live_bytes, 150);
    EXPECT_EQ(message_table.initial_count, 0);  // the scan sets them, not the table
    EXPECT_EQ(message_table.initial_bytes, 0);
    const MessageEntry* first = message_table.entries[0];
    EXPECT_EQ(first->size, 30);
    EXPECT_EQ(first->mtime, -5);
    EXPECT_EQ(first->flags, 0u);
}

TEST_F(Table, PointerArrayStartsAt128AndDoubles) {
    for (int i = 0; i < 257; ++i) {
        add("m" + std::to_string(i), 1000 - i);  // each goes to the front
        int expected = i < 128 ? 128 : i < 256 ? 256 : 512;
        ASSERT_EQ(message_table.capacity, expected) << "after insertion " << i + 1;
    }
    place_messages();
    EXPECT_EQ(message_table.capacity, 512);
    for (int i = 0; i < 257; ++i)
        ASSERT_EQ(message_table.entries[i]->mtime, 1000 - 256 + i);
}

// Where an entry's bytes end: its fixed fields, then its name and the name's NUL.
const char* record_end(const MessageEntry* entry) {
    return reinterpret_cast<const char*>(entry) + sizeof(MessageEntry) +
           std::strlen(entry_name(entry)) + 1;
}

// Entries are carved out of the entry blocks the heap gives: each lies whole inside one,
// on its alignment, right behind the entry before it; a block is left for a new one only
// when the next entry does not fit what is left, and an entry that fits the rest exactly
// still goes there. Seen through the blocks the heap handed out, not the arena's sums.
TEST_F(TableWithoutMemory, EntriesFillEachBlockBeforeTheNext) {
    constexpr std::size_t ALIGNMENT = alignof(MessageEntry);
    unit::recorded_size = ENTRY_BLOCK_SIZE;
    unit::recorded_count = 0;
    std::mt19937 random(4711);
    int added = 0;
    auto add_named = [&](std::size_t length) {
        add(std::string(length, static_cast<char>('a' + added % 26)), added);
        ++added;
    };
    // Names of every length up to the longest admitted, in an order that leaves rests of
    // many sizes at the ends of the blocks.
    for (int i = 0; i < 300; ++i)
        add_named(random() % (channel::MAX_NAME_LENGTH + 1));
    // Then an entry that takes exactly what the current block has left.
    auto block_of = [&](const char* at) {
        for (int b = unit::recorded_count - 1; b >= 0; --b) {
            const char* start = static_cast<const char*>(unit::recorded_blocks[b]);
            if (at >= start && at < start + ENTRY_BLOCK_SIZE)
                return b;
        }
        return -1;
    };
    auto rest_of_block = [&] {
        const MessageEntry* last = message_table.entries[added - 1];
        const char* block = static_cast<const char*>(
            unit::recorded_blocks[block_of(reinterpret_cast<const char*>(last))]);
        std::size_t used = static_cast<std::size_t>(record_end(last) - block);
        return ENTRY_BLOCK_SIZE - (used + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    };
    constexpr std::size_t SMALLEST = sizeof(MessageEntry) + 1;
    constexpr std::size_t LARGEST = SMALLEST + channel::MAX_NAME_LENGTH;
    for (int i = 0; i < 1000 && (rest_of_block() > LARGEST || rest_of_block() < SMALLEST); ++i)
        add_named(100);
    ASSERT_GE(rest_of_block(), SMALLEST);
    std::size_t exact = rest_of_block() - SMALLEST;
    add_named(exact);
    int exact_index = added - 1;
    add_named(0);
    unit::recorded_size = 0;
    ASSERT_LE(unit::recorded_count, unit::RECORDED_BLOCKS);
    ASSERT_GT(unit::recorded_count, 10);

    int fits_exactly = 0;
    for (int i = 0; i < added; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const MessageEntry* entry = message_table.entries[i];
        const char* at = reinterpret_cast<const char*>(entry);
        int block = block_of(at);
        ASSERT_GE(block, 0) << "not in an entry block";
        const char* start = static_cast<const char*>(unit::recorded_blocks[block]);
        EXPECT_LE(record_end(entry), start + ENTRY_BLOCK_SIZE);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % ALIGNMENT, 0u);
        if (i == 0) {
            EXPECT_EQ(at, start);
            continue;
        }
        const MessageEntry* before = message_table.entries[i - 1];
        const char* end_before = record_end(before);
        if (block == block_of(reinterpret_cast<const char*>(before))) {
            // Right behind the one before, with no more than the alignment between.
            EXPECT_GE(at, end_before);
            EXPECT_LT(static_cast<std::size_t>(at - end_before), ALIGNMENT);
            fits_exactly += record_end(entry) == start + ENTRY_BLOCK_SIZE;
        } else {
            // The next block, from its start, and only because the entry did not fit.
            EXPECT_EQ(block, block_of(reinterpret_cast<const char*>(before)) + 1);
            EXPECT_EQ(at, start);
            const char* block_before = static_cast<const char*>(unit::recorded_blocks[block - 1]);
            EXPECT_LT(block_before + ENTRY_BLOCK_SIZE - end_before,
                      static_cast<std::ptrdiff_t>(record_end(entry) - at));
        }
    }
    EXPECT_EQ(record_end(message_table.entries[exact_index]),
              static_cast<const char*>(unit::recorded_blocks[unit::recorded_count - 2]) +
                  ENTRY_BLOCK_SIZE);
    EXPECT_GE(fits_exactly, 1);
}

TEST_F(TableWithoutMemory, FailedEntryBlockChangesNothing) {
    Attempt first = add_failing(ENTRY_BLOCK_SIZE, "first", 5);
    EXPECT_FALSE(first.added);
    EXPECT_NE(first.logged.find("unable to allocate 10240 bytes of memory"), std::string::npos)
        << first.logged;
    EXPECT_EQ(message_table.count, 0);
    EXPECT_EQ(message_table.entries, nullptr);
    EXPECT_EQ(message_table.arena_next, nullptr);
    EXPECT_EQ(message_table.arena_left, 0);

    for (int i = 0; i < 9; ++i)
        add(std::string(1000, 'a' + i), 10 + i);
    int left = message_table.arena_left;
    std::string needs_block(static_cast<std::size_t>(left), 'x');
    EXPECT_FALSE(add_failing(ENTRY_BLOCK_SIZE, needs_block, 1).added);
    EXPECT_EQ(message_table.count, 9);
    EXPECT_EQ(message_table.live_count, 9);
    EXPECT_EQ(message_table.live_bytes, 9);
    EXPECT_EQ(message_table.arena_left, left);
    EXPECT_EQ(message_table.entries[0]->mtime, 10);
}

TEST_F(TableWithoutMemory, FailedFirstPointerArrayKeepsItsBlockFree) {
    Attempt attempt = add_failing(128 * POINTER, "first", 5);
    EXPECT_FALSE(attempt.added);
    EXPECT_NE(attempt.logged.find("unable to allocate " + std::to_string(128 * POINTER) +
                                  " bytes of memory"),
              std::string::npos)
        << attempt.logged;
    EXPECT_EQ(message_table.entries, nullptr);
    EXPECT_EQ(message_table.capacity, 0);
    EXPECT_EQ(message_table.count, 0);
    EXPECT_EQ(message_table.live_count, 0);
    EXPECT_EQ(message_table.arena_left, ENTRY_BLOCK_SIZE);
    char* block = message_table.arena_next;
    ASSERT_NE(block, nullptr);

    add("second", 6);
    EXPECT_EQ(reinterpret_cast<char*>(message_table.entries[0]), block);
    EXPECT_EQ(names(), std::vector<std::string>{"second"});
}

TEST_F(TableWithoutMemory, FailedGrowthLeavesTheTableAndGivesThePlaceBack) {
    for (int i = 0; i < 128; ++i)
        add("m" + std::to_string(i), 10 * i, 2);
    std::vector<std::string> before = names();
    char* place = message_table.arena_next;
    int left = message_table.arena_left;

    Attempt attempt = add_failing(256 * POINTER, "lost", 5);
    EXPECT_FALSE(attempt.added);
    EXPECT_NE(attempt.logged.find("unable to allocate " + std::to_string(256 * POINTER) +
                                  " bytes of memory"),
              std::string::npos)
        << attempt.logged;
    EXPECT_EQ(message_table.capacity, 128);
    EXPECT_EQ(message_table.count, 128);
    EXPECT_EQ(message_table.live_count, 128);
    EXPECT_EQ(message_table.live_bytes, 256);
    EXPECT_EQ(message_table.arena_next, place);
    EXPECT_EQ(message_table.arena_left, left);
    EXPECT_EQ(names(), before);

    add("next", 5);
    EXPECT_EQ(message_table.capacity, 256);
    EXPECT_EQ(reinterpret_cast<char*>(message_table.entries[128]), place);
    place_messages();
    EXPECT_STREQ(entry_name(message_table.entries[1]), "next");
}

// The insertion rule as stated, one insertion at a time into a growing array: the order
// (as indices into times) that place_messages must reproduce.
std::vector<int> model_order(const std::vector<std::int64_t>& times) {
    std::vector<int> order;
    for (int added = 0; added < static_cast<int>(times.size()); ++added) {
        int p = 0;
        if (!order.empty()) {
            int lo = 0;
            int hi = static_cast<int>(order.size()) - 1;
            for (;;) {
                int mid = (lo + hi) / 2;
                std::int64_t probe = times[order[mid]];
                if (probe == times[added]) {
                    p = mid;
                    break;
                }
                if (probe < times[added])
                    lo = mid + 1;
                else
                    hi = mid - 1;
                if (lo > hi) {
                    p = lo;
                    break;
                }
            }
        }
        order.insert(order.begin() + p, added);
    }
    return order;
}

// Adds an entry per time, named by its index into times, placing the waiting ones after
// the adds listed in place_after, and returns the table as those indices.
std::vector<int> table_order(const std::vector<std::int64_t>& times,
                             const std::vector<int>& place_after = {}) {
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_TRUE(add_message(std::to_string(i).c_str(), 1, times[i], 0));
        for (int after : place_after)
            if (static_cast<std::size_t>(after) == i + 1)
                place_messages();
    }
    place_messages();
    std::vector<int> order;
    for (int i = 0; i < message_table.count; ++i)
        order.push_back(std::stoi(entry_name(message_table.entries[i])));
    return order;
}

TEST_F(Table, PlacesExactlyAsInsertingOneByOne) {
    std::mt19937_64 random(20010226);
    for (int round = 0; round < 300; ++round) {
        unit::reset_state();
        int n = static_cast<int>(random() % 700);
        // Mostly a few distinct seconds, so that ties abound; now and then wide times.
        std::int64_t spread = round % 5 == 4 ? INT64_MAX : 1 + static_cast<std::int64_t>(random() % 40);
        std::vector<std::int64_t> times;
        for (int i = 0; i < n; ++i)
            times.push_back(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(spread)) -
                            spread / 2);
        std::vector<int> place_after;
        if (round % 3 == 2 && n > 0)
            place_after = {static_cast<int>(random() % n), static_cast<int>(random() % n)};
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " entries");
        ASSERT_EQ(table_order(times, place_after), model_order(times));
    }
}

// Without memory for anything larger than an entry block (the work space that placing
// 2000 entries takes among it), placing still follows the rule, and says what it missed.
TEST_F(TableWithoutMemory, WithoutWorkSpacePlacesByTheSameRule) {
    std::vector<std::int64_t> times;
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i)
        times.push_back(static_cast<std::int64_t>(random() % 9));
    for (int i = 0; i < static_cast<int>(times.size()); ++i)
        ASSERT_TRUE(add_message(std::to_string(i).c_str(), 1, times[i], 0));
    unit::failing_above = ENTRY_BLOCK_SIZE;
    std::string logged = logged_during(0, [] { place_messages(); });
    unit::failing_above = 0;

    std::vector<int> order;
    for (int i = 0; i < message_table.count; ++i)
        order.push_back(std::stoi(entry_name(message_table.entries[i])));
    EXPECT_EQ(order, model_order(times));
    EXPECT_NE(logged.find("unable to allocate "), std::string::npos) << logged;
}

// After placing, the entries lie in new blocks in table order; without memory for that
// they stay in their blocks, or only the ones copied before the memory ran out have moved.
// Either way the table is the same entry for entry, and takes further entries.
TEST_F(TableWithoutMemory, LaysTheEntriesOutInTableOrderOrKeepsThem) {
    enum class Moved { ALL, NONE, SOME };
    struct Case {
        const char* what;
        std::size_t fail_in_add;    // bytes failing during the first add, or 0
        std::size_t fail_in_place;  // bytes failing during place_messages, or 0
        int skips;                  // allocations of that size that still succeed
        Moved moved;
    };
    constexpr std::size_t FIRST_LIST = FIRST_BLOCK_LIST_CAPACITY * sizeof(char*);
    const Case cases[] = {
        {"memory enough", 0, 0, 0, Moved::ALL},
        {"no first new block", 0, ENTRY_BLOCK_SIZE, 0, Moved::NONE},
        {"no fourth new block", 0, ENTRY_BLOCK_SIZE, 3, Moved::SOME},
        {"a block never listed", FIRST_LIST, 0, 0, Moved::NONE},
        {"no room to list the new blocks", 0, 4 * FIRST_LIST, 0, Moved::SOME},
    };
    struct Snapshot {
        std::string name;
        std::int64_t size;
        std::int64_t mtime;
        std::uint32_t flags;
        bool operator==(const Snapshot&) const = default;
    };
    constexpr int ENTRIES = 2500;
    std::vector<Snapshot> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unit::reset_state();
        std::mt19937_64 random(1339);
        std::vector<const MessageEntry*> where_added;
        std::string logged;
        for (int i = 0; i < ENTRIES; ++i) {
            std::string name = std::to_string(i) + std::string(random() % 150, 'n');
            std::uint32_t flags = i % 3 == 0 ? MSG_IN_NEW : 0;
            bool added = false;
            logged += logged_during(i == 0 ? c.fail_in_add : 0, [&] {
                added = add_message(name.c_str(), i * 7,
                                    static_cast<std::int64_t>(random() % 20), flags);
            });
            ASSERT_TRUE(added);
            where_added.push_back(message_table.entries[i]);
        }
        // The list grows to 4 * FIRST_LIST bytes while the new blocks join it, not before.
        ASSERT_EQ(entry_arena.block_capacity * sizeof(char*), 2 * FIRST_LIST);
        ASSERT_LT(entry_arena.block_count, entry_arena.block_capacity - 1);
        unit::failing_skips = c.skips;
        logged += logged_during(c.fail_in_place, [] { place_messages(); });
        unit::failing_skips = 0;
        // Every allocation that failed is logged, whatever it would have held.
        std::size_t failed = c.fail_in_add + c.fail_in_place;
        if (failed == 0)
            EXPECT_EQ(logged, "");
        else
            EXPECT_NE(logged.find("unable to allocate " + std::to_string(failed) +
                                  " bytes of memory"),
                      std::string::npos)
                << logged;

        std::vector<Snapshot> table;
        int copied = 0;
        for (int i = 0; i < message_table.count; ++i) {
            const MessageEntry* entry = message_table.entries[i];
            table.push_back({entry_name(entry), entry->size, entry->mtime, entry->flags});
            int added = std::stoi(entry_name(entry));
            if (entry != where_added[added]) {
                ASSERT_EQ(copied, i) << "only a prefix of the table is copied";
                copied += 1;
            }
        }
        if (expected.empty())
            expected = table;
        EXPECT_EQ(table, expected);
        if (c.moved == Moved::ALL) {
            EXPECT_EQ(copied, message_table.count);
            // Back to back in table order, no more than the alignment apart; a gap only
            // where a new block begins.
            int gaps = 0;
            for (int i = 0; i + 1 < message_table.count; ++i) {
                const char* end = record_end(message_table.entries[i]);
                const char* next = reinterpret_cast<const char*>(message_table.entries[i + 1]);
                gaps += next < end ||
                        next - end >= static_cast<std::ptrdiff_t>(alignof(MessageEntry));
            }
            EXPECT_EQ(gaps, entry_arena.block_count - 1);
        } else if (c.moved == Moved::NONE) {
            EXPECT_EQ(copied, 0);
        } else {
            EXPECT_GT(copied, 0);
            EXPECT_LT(copied, message_table.count);
        }

        add("newest", 100);
        place_messages();
        EXPECT_STREQ(entry_name(message_table.entries[message_table.count - 1]), "newest");
        EXPECT_EQ(message_table.entries[message_table.count - 1]->mtime, 100);
    }
}

TEST_F(Table, PathNamesTheDirectoryAndFitsTheBuffer) {
    ASSERT_TRUE(add_message("in-new", 1, 1, MSG_IN_NEW));
    add("in-cur:2,S", 2);
    add(std::string(channel::MAX_NAME_LENGTH, 'l'), 3);
    add(std::string(channel::MAX_NAME_LENGTH + 1, 'x'), 4);

    EXPECT_STREQ(message_path(0), "new/in-new");
    EXPECT_STREQ(message_path(1), "cur/in-cur:2,S");
    const char* longest = message_path(2);
    ASSERT_EQ(longest, channel::line_buffer.text.data());
    EXPECT_EQ(std::strlen(longest), channel::LINE_BUFFER_SIZE - 1);
    EXPECT_EQ(std::string(longest, 4), "cur/");
    EXPECT_EQ(std::string(longest + 4), std::string(channel::MAX_NAME_LENGTH, 'l'));
    EXPECT_EQ(message_path(3), nullptr);
}

}  // namespace
}  // namespace maildir
