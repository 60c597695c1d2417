// TOP's line count and the streaming of message files, byte for byte and write by write.
#include "session/retrieval.h"

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "maildir/message_file.h"
#include "maildir/message_table.h"
#include "session/arguments.h"
#include "unit_support.h"

namespace {

using maildir::NO_LIMIT;

class Retrieve : public unit::MaildirTest {};

// RETR 1, or TOP 1 with line_count, of a mailbox whose one message holds content: the
// writes of the answer.
std::vector<std::string> send_file(std::string_view content, int line_count) {
    std::ofstream("cur/m", std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    unit::reset_state();
    if (!maildir::add_message("m", static_cast<std::int64_t>(content.size()), 1000, 0)) {
        ADD_FAILURE() << "add_message failed";
        return {};
    }
    std::string argument = line_count == NO_LIMIT ? "1" : "1 " + std::to_string(line_count);
    session::CommandLine line{line_count == NO_LIMIT ? "retr" : "top", argument};
    session::ProtocolState state = session::ProtocolState::TRANSACTION;
    return unit::capture_writes([&] { (void)session::cmd_retr(line, state); });
}

std::string joined(const std::vector<std::string>& writes) {
    std::string all;
    for (const std::string& w : writes)
        all += w;
    return all;
}

// What the client must receive, worked out line by line: CRs gone, each line with a
// leading dot doubled and ended by CR LF, TOP cut after the header's empty line and
// line_count body lines.
std::string reference(std::string_view content, long line_count) {
    std::string text;
    for (char c : content) {
        if (c != '\r')
            text += c;
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(text.substr(start, lf - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    std::string wire = "+OK\r\n";
    bool in_header = true;
    long body_lines = 0;
    for (const std::string& line : lines) {
        if (!in_header) {
            if (line_count >= 0 && body_lines == line_count)
                break;
            ++body_lines;
        }
        wire += (line.starts_with('.') ? "." : "") + line + "\r\n";
        if (line.empty())
            in_header = false;
    }
    return wire + ".\r\n";
}

// Every write of the message but the last is 1018 or 1019 bytes, none cuts a CR LF,
// and "+OK" goes out alone before them.
void expect_write_sizes(const std::vector<std::string>& writes) {
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes.front(), "+OK\r\n");
    for (std::size_t i = 1; i + 1 < writes.size(); ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        EXPECT_TRUE(writes[i].size() == 1018 || writes[i].size() == 1019) << writes[i].size();
        EXPECT_NE(writes[i].back(), '\r');
    }
    EXPECT_LE(writes.back().size(), 1024u);
    EXPECT_TRUE(writes.back().ends_with("\r\n.\r\n") || writes.back() == ".\r\n");
}

TEST_F(Retrieve, ParseLineCount) {
    struct Case {
        const char* text;
        const char* reply;  // nullptr: accepted
        int count;
        const char* rest;
    };
    const Case cases[] = {
        {"", "-ERR argument expected", 0, ""},
        {"x", "-ERR number expected", 0, ""},
        {"-1", "-ERR number expected", 0, ""},
        {"+1", "-ERR number expected", 0, ""},
        {"5x", "-ERR syntax error", 0, ""},
        {"5\t", "-ERR syntax error", 0, ""},
        {"5.", "-ERR syntax error", 0, ""},
        {"0", nullptr, 0, ""},
        {"007", nullptr, 7, ""},
        {"5   ", nullptr, 5, ""},
        {"5  more text", nullptr, 5, "more text"},
        {"2147483647", nullptr, 2147483647, ""},
        {"2147483648", nullptr, NO_LIMIT, ""},
        {"4294967296 x", nullptr, NO_LIMIT, "x"},
        {"99999999999999999999999999", nullptr, NO_LIMIT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("count \"") + c.text + "\"");
        std::string_view cursor = c.text;
        std::optional<int> count;
        std::string sent = unit::capture([&] { count = session::parse_line_count(cursor); });
        if (c.reply) {
            EXPECT_EQ(sent, std::string(c.reply) + "\r\n");
            EXPECT_FALSE(count);
        } else {
            EXPECT_EQ(sent, "");
            ASSERT_TRUE(count);
            EXPECT_EQ(*count, c.count);
            EXPECT_EQ(cursor, c.rest);
        }
    }
}

TEST_F(Retrieve, SendsExactWireBytes) {
    const std::string two_headers = "From: a\nSubject: b\n\nbody one\n.dotted\nlast";
    const std::string two_headers_all =
        "+OK\r\nFrom: a\r\nSubject: b\r\n\r\nbody one\r\n..dotted\r\nlast\r\n.\r\n";
    struct Case {
        std::string content;
        int count;
        std::string wire;
    };
    const Case cases[] = {
        {"a\r\nb\r\n", NO_LIMIT, "+OK\r\na\r\nb\r\n.\r\n"},
        {"a\rb\r\r\nc\n", NO_LIMIT, "+OK\r\nab\r\nc\r\n.\r\n"},
        {".\n.x\na.b\n..\n", NO_LIMIT, "+OK\r\n..\r\n..x\r\na.b\r\n...\r\n.\r\n"},
        {"\r\r.x\r\n", NO_LIMIT, "+OK\r\n..x\r\n.\r\n"},
        {"", NO_LIMIT, "+OK\r\n.\r\n"},
        {"\r", NO_LIMIT, "+OK\r\n.\r\n"},
        {"\n", NO_LIMIT, "+OK\r\n\r\n.\r\n"},
        {"last", NO_LIMIT, "+OK\r\nlast\r\n.\r\n"},
        {".", NO_LIMIT, "+OK\r\n..\r\n.\r\n"},
        {"last\r", NO_LIMIT, "+OK\r\nlast\r\n.\r\n"},
        {std::string("a\0\xff\x7f\n", 5), NO_LIMIT, std::string("+OK\r\na\0\xff\x7f\r\n.\r\n", 14)},
        {two_headers, NO_LIMIT, two_headers_all},
        {two_headers, 0, "+OK\r\nFrom: a\r\nSubject: b\r\n\r\n.\r\n"},
        {two_headers, 1, "+OK\r\nFrom: a\r\nSubject: b\r\n\r\nbody one\r\n.\r\n"},
        {two_headers, 2, "+OK\r\nFrom: a\r\nSubject: b\r\n\r\nbody one\r\n..dotted\r\n.\r\n"},
        {two_headers, 3, two_headers_all},
        {two_headers, 4, two_headers_all},
        {two_headers, 2147483647, two_headers_all},
        {"\nbody\n", 0, "+OK\r\n\r\n.\r\n"},
        {"\n\nbody\n", 0, "+OK\r\n\r\n.\r\n"},
        {"\n\nbody\n", 1, "+OK\r\n\r\n\r\n.\r\n"},
        {"H: 1\r\n\r\r\nb1\r\nb2\r\n", 1, "+OK\r\nH: 1\r\n\r\nb1\r\n.\r\n"},
        {"H: 1\n.\n\n", 0, "+OK\r\nH: 1\r\n..\r\n\r\n.\r\n"},
        {"no\nempty\nline", 0, "+OK\r\nno\r\nempty\r\nline\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("content \"" + c.content + "\" count " + std::to_string(c.count));
        std::vector<std::string> writes = send_file(c.content, c.count);
        ASSERT_GE(writes.size(), 1u);
        EXPECT_EQ(writes.front(), "+OK\r\n");
        EXPECT_EQ(joined(writes), c.wire);
        // A short message leaves in one write after "+OK".
        EXPECT_EQ(writes.size(), 2u);
        EXPECT_EQ(reference(c.content, c.count), c.wire);
    }
}

TEST_F(Retrieve, WritesOf1018Or1019Bytes) {
    // The first line's CR LF is stored at fill 1017 and the third line's two dots at
    // 1017 again, so the first two writes hold 1019 bytes; a line of 3000 bytes is split
    // across writes; the plain lines after it fill writes of 1018.
    std::string content = std::string(1017, 'x') + "\n" + std::string(1015, 'x') + "\n.abc\n" +
                          std::string(3000, 'y') + "\n";
    for (int i = 0; i < 300; ++i)
        content += "plain line\r\n";
    std::vector<std::string> writes = send_file(content, NO_LIMIT);
    EXPECT_EQ(joined(writes), reference(content, NO_LIMIT));
    expect_write_sizes(writes);
    ASSERT_GT(writes.size(), 8u);
    EXPECT_EQ(writes[1], std::string(1017, 'x') + "\r\n");
    EXPECT_EQ(writes[2], std::string(1015, 'x') + "\r\n..");
    EXPECT_EQ(writes[3].size(), 1018u);
    EXPECT_LT(writes.back().size(), 1018u);
}

TEST_F(Retrieve, GeneratedMessageMatchesReference) {
    std::mt19937 random(20240611);
    const std::string alphabet = std::string("abc \t.\r\0\xff", 9);
    auto random_line = [&](bool may_be_empty) {
        std::string line;
        std::size_t length = random() % 120;
        if (random() % 5 == 0)
            line += '.';
        for (std::size_t i = 0; i < length; ++i)
            line += alphabet[random() % alphabet.size()];
        if (!may_be_empty)
            line += 'h';
        return line;
    };
    std::string content;
    for (int i = 0; i < 30; ++i)
        content += random_line(false) + (i % 3 ? "\n" : "\r\n");
    content += "\r\n";
    for (int i = 0; i < 1500; ++i)
        content += random_line(true) + (i % 4 ? "\n" : "\r\n");
    content += random_line(false);  // no LF at the end
    for (int count : {NO_LIMIT, 0, 1, 37, 1499, 1500, 1501, 2147483647}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::vector<std::string> writes = send_file(content, count);
        EXPECT_EQ(joined(writes), reference(content, count));
        expect_write_sizes(writes);
    }
}

// A pattern of odd length repeated over 850 kB puts each of its bytes on a boundary of
// every power-of-two read size up to 64 kB: CRs around a line end, dots at a line's start
// (also behind dropped CRs) and a dot inside a line must survive any cut.
TEST_F(Retrieve, ReadBoundariesAtEveryPhase) {
    const std::string pattern = "\r.x\r\n.\n\r\r.\nyz";
    ASSERT_EQ(pattern.size() % 2, 1u);
    std::string content = "H: v\n\n";
    while (content.size() < 14 * 65536)
        content += pattern;
    for (int count : {NO_LIMIT, 100000}) {
        SCOPED_TRACE("count " + std::to_string(count));
        std::vector<std::string> writes = send_file(content, count);
        EXPECT_TRUE(joined(writes) == reference(content, count));
        expect_write_sizes(writes);
    }
}

}  // namespace
