// Fuzzes message streaming by a round trip: undoing the dot-stuffing and the CR LF line
// ends of what RETR sends must give back the file with its CRs removed and a final line
// end; TOP's lines must be the header, the empty line and the first body lines of RETR's.
// Input: a byte for TOP's line count and the file's layout, then the file. Each write is
// checked on its own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channel/line_buffer.h"
#include "maildir/message_file.h"
#include "maildir/message_table.h"
#include "session/retrieval.h"
#include "settings.h"

namespace {

// Larger inputs could fill the socket before the writes are read back.
constexpr std::size_t MAX_FILE = 8192;
// The server reads message files in blocks of this size. With the layout byte's high bit
// set, a header line of filler puts the input's first bytes just before the end of the
// first block, so that what the fuzzer varies straddles the boundary.
constexpr std::size_t READ_BLOCK = 16384;

int client[2] = {-1, -1};  // a packet socket keeps each write apart
int saved_stdout = -1;

// The table of one message, cur/m in the working directory, without an allocation.
alignas(maildir::MessageEntry) char entry_block[maildir::ENTRY_BLOCK_SIZE];
maildir::MessageEntry* pointer_array[1];

// Makes content the file of message 1.
void put_message(const std::string& content) {
    int fd = open("cur/m", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) !=
                      static_cast<ssize_t>(content.size()) || close(fd) != 0)
        std::abort();
}

// Streams message 1 with line_count through RETR or TOP; returns the writes.
std::vector<std::string> stream(const std::string& content, int line_count) {
    maildir::message_table = {};
    maildir::message_table.entries = pointer_array;
    maildir::message_table.capacity = 1;
    maildir::message_table.arena_next = entry_block;
    maildir::message_table.arena_left = maildir::ENTRY_BLOCK_SIZE;
    if (!maildir::add_message("m", static_cast<std::int64_t>(content.size()), 1000, 0))
        std::abort();
    bool retr = line_count == maildir::NO_LIMIT;
    std::string argument = retr ? "1" : "1 " + std::to_string(line_count);
    session::CommandLine line{retr ? "retr" : "top", argument};
    session::ProtocolState state = session::ProtocolState::TRANSACTION;
    dup2(client[1], 1);
    (void)session::cmd_retr(line, state);
    dup2(saved_stdout, 1);
    std::vector<std::string> writes;
    char record[4096];
    ssize_t n;
    while ((n = recv(client[0], record, sizeof record, MSG_DONTWAIT)) > 0)
        writes.emplace_back(record, static_cast<std::size_t>(n));
    return writes;
}

// The writes of one answer: "+OK" on its own, then writes of 1018 or 1019 bytes but the
// last, which ends with the closing line; no write ends between CR and LF. Returns the
// lines between "+OK" and ".", each without its CR LF and with dot-stuffing undone.
std::vector<std::string> answer_lines(const std::vector<std::string>& writes) {
    if (writes.size() < 2 || writes[0] != "+OK\r\n")
        std::abort();
    std::string body;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        const std::string& chunk = writes[i];
        if (chunk.empty() || chunk.size() > channel::LINE_BUFFER_SIZE || chunk.back() == '\r')
            std::abort();
        if (i + 1 < writes.size() && chunk.size() != 1018 && chunk.size() != 1019)
            std::abort();
        body += chunk;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = body.find("\r\n", start);
        if (end == std::string::npos)
            std::abort();  // the answer ends inside a line
        std::string line = body.substr(start, end - start);
        start = end + 2;
        if (line.find_first_of("\r\n") != std::string::npos)
            std::abort();  // a bare CR or LF
        if (line == ".") {
            if (start != body.size())
                std::abort();  // the closing line is not the last
            return lines;
        }
        if (!line.empty() && line[0] == '.') {
            if (line.size() < 2 || line[1] != '.')
                std::abort();  // a leading dot was not doubled
            line.erase(0, 1);
        }
        lines.push_back(line);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    saved_stdout = dup(1);
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, client) != 0 || saved_stdout < 0)
        std::abort();
    // A Maildir of the process's own, in memory where there is a tmpfs, removed when it
    // exits.
    static char dir[64];
    std::snprintf(dir, sizeof dir, "%s/zoderaza-fuzz-streaming-XXXXXX",
                  access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || mkdir("cur", 0700) != 0)
        std::abort();
    std::atexit([] {
        unlink((std::string(dir) + "/cur/m").c_str());
        rmdir((std::string(dir) + "/cur").c_str());
        rmdir(dir);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > MAX_FILE + 1)
        return -1;
    int line_count = data[0] % 16;
    std::string content;
    if (data[0] & 0x80) {
        std::size_t before_boundary = 1 + ((data[0] >> 4) & 7);
        content.assign(READ_BLOCK - before_boundary - 1, 'f');
        content += '\n';
    }
    content.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    settings = {};
    channel::line_buffer = {};
    put_message(content);

    std::vector<std::string> retr = answer_lines(stream(content, maildir::NO_LIMIT));
    std::string expected;
    for (char c : content) {
        if (c != '\r')
            expected += c;
    }
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    std::string round_trip;
    for (const std::string& line : retr)
        round_trip += line + "\n";
    if (round_trip != expected)
        std::abort();

    // TOP: every line up to the first empty one, then line_count more, or all of RETR's.
    std::vector<std::string> top = answer_lines(stream(content, line_count));
    std::size_t lines = retr.size();
    for (std::size_t i = 0; i < retr.size(); ++i) {
        if (retr[i].empty()) {
            lines = std::min(retr.size(), i + 1 + static_cast<std::size_t>(line_count));
            break;
        }
    }
    if (top.size() != lines || !std::equal(top.begin(), top.end(), retr.begin()))
        std::abort();
    return 0;
}
