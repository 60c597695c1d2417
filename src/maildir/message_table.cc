// The message table: a growable pointer array of entries, their paths and the report.
// The entries themselves come from the entry arena.
#include "maildir/message_table.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <syslog.h>

#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "maildir/entry_arena.h"
#include "maildir/unique_id.h"

namespace maildir {

constinit MessageTable message_table{};

void log_no_memory(std::size_t bytes) {
    syslog(LOG_ERR, "unable to allocate %zu bytes of memory", bytes);
}

bool add_message(const char* name, std::int64_t size, std::int64_t mtime, std::uint32_t flags) {
    MessageTable& table = message_table;
    std::size_t name_length = std::strlen(name);
    MessageEntry* entry = entry_room(name_length);
    if (entry == nullptr)
        return false;
    if (table.count == table.capacity &&
        !grow_array(table.entries, table.capacity, FIRST_CAPACITY))
        return false;  // the entry's place stays free for the next one
    take_entry_room(name_length);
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

long printed_bytes(ByteTotal total) {
    constexpr long LARGEST = std::numeric_limits<long>::max();
    return total > LARGEST ? LARGEST : static_cast<long>(total);
}

void send_mailbox_report() {
    channel::send_reply("+OK maildir: %d message(s) %ld octet(s)", message_table.live_count,
                        printed_bytes(message_table.live_bytes));
}

namespace {

// Writes "<directory>/<name>" at path, which has room for the longest admitted name;
// returns the end, or nullptr for a name too long.
char* write_path(char* path, const char (&directory)[5], const char* name) {
    std::size_t length = std::strlen(name);
    if (length > channel::MAX_NAME_LENGTH)
        return nullptr;
    std::memcpy(path, directory, 4);
    std::memcpy(path + 4, name, length + 1);
    return path + 4 + length;
}

}  // namespace

char* write_entry_path(char* path, const MessageEntry* entry) {
    const char(&directory)[5] = (entry->flags & MSG_IN_NEW) ? "new/" : "cur/";
    return write_path(path, directory, entry_name(entry));
}

const char* message_path(int index) {
    char* path = channel::line_buffer.text.data();
    return write_entry_path(path, message_table.entries[index]) != nullptr ? path : nullptr;
}

bool cur_path(const char* name, std::uint32_t flags, char (&path)[CUR_PATH_SIZE]) {
    char* end = write_path(path, "cur/", name);
    if (end == nullptr)
        return false;
    std::size_t length = static_cast<std::size_t>(end - (path + 4));
    if ((flags & MSG_IN_NEW) && unique_name(name).size() == length)
        std::memcpy(end, ":2", 3);
    return true;
}

}  // namespace maildir
