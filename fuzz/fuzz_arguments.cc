// Fuzzes the argument grammars of LIST, UIDL, DELE, RETR and TOP against a model of them:
// the message-number grammar with both further-argument rules, and TOP's line count.
// Input: a selector byte (grammar, rule, table size), a byte of deletion marks, then the
// argument, which lies in a buffer of its own size so that an over-read shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channel/line_buffer.h"
#include "maildir/message_table.h"
#include "maildir/message_file.h"
#include "session/arguments.h"
#include "settings.h"

namespace {

int client_fd = -1;
int saved_stdout = -1;

alignas(maildir::MessageEntry) char entry_block[maildir::ENTRY_BLOCK_SIZE];
maildir::MessageEntry* pointer_array[maildir::FIRST_CAPACITY];

// A table of count messages, those with a bit set in deleted marked; no allocation.
void fill_table(int count, std::uint8_t deleted) {
    maildir::message_table = {};
    maildir::message_table.entries = pointer_array;
    maildir::message_table.capacity = maildir::FIRST_CAPACITY;
    maildir::message_table.arena_next = entry_block;
    maildir::message_table.arena_left = maildir::ENTRY_BLOCK_SIZE;
    for (int i = 0; i < count; ++i) {
        std::string name = std::to_string(1000 + i) + ".m";
        if (!maildir::add_message(name.c_str(), 10 + i, 1000 + i, 0))
            std::abort();
        if (deleted & (1u << i))
            pointer_array[i]->flags |= maildir::MSG_DELETED;
    }
}

// Runs call with descriptor 1 on the capture file; returns what was written.
template <typename Call>
std::string captured(Call call) {
    ftruncate(client_fd, 0);
    lseek(client_fd, 0, SEEK_SET);
    dup2(client_fd, 1);
    call();
    dup2(saved_stdout, 1);
    struct stat status;
    fstat(client_fd, &status);
    std::string sent(static_cast<std::size_t>(status.st_size), '\0');
    if (pread(client_fd, sent.data(), sent.size(), 0) != status.st_size)
        std::abort();
    return sent;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// What the model expects: a reply, or the value and what follows it and its spaces.
struct Expected {
    std::string reply;  // with CR LF; empty on success
    unsigned long long value = 0;
    bool huge = false;  // more than ten significant digits
    std::size_t rest = 0;  // offset of what follows
};

Expected read_number(std::string_view text) {
    Expected expected;
    if (text.empty()) {
        expected.reply = "-ERR argument expected\r\n";
        return expected;
    }
    if (!is_digit(text[0])) {
        expected.reply = "-ERR number expected\r\n";
        return expected;
    }
    std::size_t end = 0;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    if (end < text.size() && text[end] != ' ') {
        expected.reply = "-ERR syntax error\r\n";
        return expected;
    }
    std::string_view digits = text.substr(0, end);
    while (digits.size() > 1 && digits[0] == '0')
        digits.remove_prefix(1);
    expected.huge = digits.size() > 10;
    for (char c : digits.substr(0, 10))
        expected.value = expected.value * 10 + static_cast<unsigned>(c - '0');
    while (end < text.size() && text[end] == ' ')
        ++end;
    expected.rest = end;
    return expected;
}

void check_message_arg(std::string_view argument, session::FurtherArg rule) {
    const maildir::MessageTable& table = maildir::message_table;
    Expected expected = read_number(argument);
    if (expected.reply.empty()) {
        std::string_view further = argument.substr(expected.rest);
        if (expected.huge || expected.value == 0 ||
            expected.value > static_cast<unsigned long long>(table.count))
            expected.reply = "-ERR no such message\r\n";
        else if (pointer_array[expected.value - 1]->flags & maildir::MSG_DELETED)
            expected.reply = "-ERR message deleted\r\n";
        else if (rule == session::FurtherArg::FORBIDDEN && !further.empty())
            expected.reply = "-ERR unexpected argument\r\n";
        else if (rule == session::FurtherArg::REQUIRED && further.empty())
            expected.reply = "-ERR argument expected\r\n";
    }
    std::uint32_t flags_before[8] = {};
    for (int i = 0; i < table.count; ++i)
        flags_before[i] = pointer_array[i]->flags;

    std::optional<session::MessageArg> result;
    std::string sent = captured([&] { result = session::parse_message_arg(argument, rule); });
    if (sent != expected.reply || result.has_value() != expected.reply.empty())
        std::abort();
    if (result) {
        // The further argument is the rest of the client's text itself, not a copy.
        if (result->index != static_cast<int>(expected.value - 1) ||
            result->further.size() != argument.size() - expected.rest ||
            (!result->further.empty() && result->further.data() != argument.data() + expected.rest))
            std::abort();
    }
    for (int i = 0; i < table.count; ++i) {
        if (pointer_array[i]->flags != flags_before[i])
            std::abort();
    }
}

void check_line_count(std::string_view text) {
    Expected expected = read_number(text);
    std::string_view cursor = text;
    std::optional<int> result;
    std::string sent = captured([&] { result = session::parse_line_count(cursor); });
    if (sent != expected.reply || result.has_value() != expected.reply.empty())
        std::abort();
    if (!result)
        return;
    long long value = expected.huge || expected.value > 2147483647ULL
                          ? maildir::NO_LIMIT
                          : static_cast<long long>(expected.value);
    if (*result != value || cursor.size() != text.size() - expected.rest ||
        (!cursor.empty() && cursor.data() != text.data() + expected.rest))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    client_fd = memfd_create("client", 0);
    saved_stdout = dup(1);
    if (client_fd < 0 || saved_stdout < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return -1;
    std::uint8_t selector = data[0];
    settings = {};
    channel::line_buffer = {};
    fill_table((selector >> 2) & 7, data[1]);
    std::vector<char> bytes(data + 2, data + size);
    std::string_view argument(bytes.data(), bytes.size());
    if (selector & 1)
        check_line_count(argument);
    else
        check_message_arg(argument, selector & 2 ? session::FurtherArg::REQUIRED
                                                 : session::FurtherArg::FORBIDDEN);
    return 0;
}
