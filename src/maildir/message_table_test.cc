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

// Runs call with syslog copied to a file in place of standard error, and allocations of
// `fail` bytes failing (0: none); returns what was logged.
std::string logged_during(std::size_t fail, const std::function<void()>& call) {
    std::FILE* sink = std::tmpfile();
    int saved = dup(2);
    dup2(fileno(sink), 2);
    openlog("table-test", LOG_PERROR, LOG_MAIL);
    unit::failing_size = fail;
    call();
    unit::failing_size = 0;
    closelog();
    dup2(saved, 2);
    close(saved);
    std::string logged(4096, '\0');
    std::rewind(sink);
    logged.resize(std::fread(logged.data(), 1, logged.size(), sink));
    std::fclose(sink);
    return logged;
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

// 24 bytes of fixed fields, then the name and its NUL, rounded up to a multiple of 8.
TEST_F(Table, FootprintsAreRoundedToTheEntryAlignment) {
    struct Case {
        std::size_t name_length;
        int footprint;
    };
    const Case cases[] = {{0, 32}, {7, 32}, {8, 40}, {1000, 1032}, {1019, 1048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name_length);
        EXPECT_EQ(footprint_of(c.name_length), c.footprint);
    }
}

TEST_F(Table, EntriesAreCarvedFromBlocksUntilOneNoLongerFits) {
    add(std::string(1000, 'a'), 1);
    EXPECT_EQ(message_table.arena_left, ENTRY_BLOCK_SIZE - footprint_of(1000));
    for (int i = 1; i < 9; ++i)
        add(std::string(1000, 'a' + i), 1 + i);
    int left = message_table.arena_left;
    ASSERT_EQ(left, ENTRY_BLOCK_SIZE - 9 * footprint_of(1000));

    // One alignment step more than is left: the entry opens a new block.
    std::string too_big(static_cast<std::size_t>(left) - sizeof(MessageEntry), 'x');
    ASSERT_EQ(footprint_of(too_big.size()), left + static_cast<int>(alignof(MessageEntry)));
    add(too_big, 20);
    EXPECT_EQ(message_table.arena_left, ENTRY_BLOCK_SIZE - footprint_of(too_big.size()));

    unit::reset_state();
    for (int i = 0; i < 9; ++i)
        add(std::string(1000, 'a' + i), 1 + i);
    char* exact_place = message_table.arena_next;
    std::string exact(static_cast<std::size_t>(left) - sizeof(MessageEntry) - 1, 'y');
    ASSERT_EQ(footprint_of(exact.size()), left);
    add(exact, 20);
    EXPECT_EQ(message_table.arena_left, 0);
    EXPECT_EQ(reinterpret_cast<char*>(message_table.entries[9]), exact_place);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(exact_place) % alignof(MessageEntry), 0u);
    add("z", 21);
    EXPECT_EQ(message_table.arena_left, ENTRY_BLOCK_SIZE - footprint_of(1));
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

TEST_F(TableWithoutMemory, WithoutWorkSpacePlacesByTheSameRule) {
    std::vector<std::int64_t> times;
    std::mt19937_64 random(7);
    for (int i = 0; i < 500; ++i)
        times.push_back(static_cast<std::int64_t>(random() % 9));
    std::size_t work_space =
        times.size() * (sizeof(std::int64_t) + sizeof(MessageEntry*) + 5 * sizeof(int)) +
        3 * sizeof(int);

    std::vector<int> order;
    std::string logged = logged_during(work_space, [&] { order = table_order(times); });

    EXPECT_EQ(order, model_order(times));
    EXPECT_NE(logged.find("unable to allocate " + std::to_string(work_space) +
                          " bytes of memory"),
              std::string::npos)
        << logged;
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
            // Back to back in table order; a gap only where a new block begins.
            int gaps = 0;
            for (int i = 0; i + 1 < message_table.count; ++i) {
                const MessageEntry* entry = message_table.entries[i];
                const char* end = reinterpret_cast<const char*>(entry) +
                                  footprint_of(std::strlen(entry_name(entry)));
                gaps += end != reinterpret_cast<const char*>(message_table.entries[i + 1]);
            }
            EXPECT_EQ(gaps, entry_arena.block_count - 1);
            const MessageEntry* last = message_table.entries[message_table.count - 1];
            EXPECT_EQ(reinterpret_cast<const char*>(last) +
                          footprint_of(std::strlen(entry_name(last))),
                      message_table.arena_next);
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
