// How multi-line output is cut into writes on descriptor 1.
#include "channel/output.h"

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "channel/line_buffer.h"
#include "settings.h"
#include "unit_support.h"

namespace channel {
namespace {

std::string line(std::size_t length, char c = 'x') {
    return std::string(length, c);
}

std::vector<std::size_t> lengths_of(const std::vector<std::string>& writes) {
    std::vector<std::size_t> lengths;
    for (const std::string& w : writes)
        lengths.push_back(w.size());
    return lengths;
}

// After end_output the time-out is disarmed, whatever the writes within the reply left
// armed, and nothing is pending: the next reply carries nothing of this one.
void expect_ended() {
    EXPECT_EQ(alarm(0), 0u);
    auto writes = unit::capture_writes([] {
        begin_output();
        add_line("next");
        end_output();
    });
    EXPECT_EQ(writes, std::vector<std::string>{"next\r\n"});
}

// Stores a line as a listing does: composed in place where line_room offers the room,
// through add_line otherwise.
void store_line(const std::string& text) {
    if (char* room = line_room(text.size())) {
        std::memcpy(room, text.data(), text.size());
        end_line(text.size());
    } else {
        add_line(text);
    }
}

using Output = unit::StateTest;

// Lines given by length, the writes expected by length.
TEST_F(Output, GathersWholeLinesIntoChunksBelowTheBufferSize) {
    struct Case {
        const char* what;
        std::vector<std::size_t> lines;
        std::vector<std::size_t> writes;
    };
    const Case cases[] = {
        {"nothing pending: no write", {}, {}},
        {"small lines share one write", {5, 7, 1}, {7 + 9 + 3}},
        {"1020 pending take one more character", {1018, 1}, {1023}},
        {"1021 pending are written first", {1019, 1}, {1021, 3}},
        {"a line ending at 1021 still fits", {998, 21}, {1023}},
        {"a line reaching 1022 goes to the next chunk", {998, 22}, {1000, 24}},
        {"the longest line fills an empty buffer", {1021, 1}, {1023, 3}},
        {"chunks carry whole lines", {400, 400, 400, 400, 1}, {804, 807}},
    };
    // Listings compose a line in place where line_room offers the room, and hand it to
    // add_line otherwise: both ways must cut the same chunks.
    for (bool composed : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (composed ? " (composed)" : " (add_line)"));
        std::string expected;
        auto writes = unit::capture_writes([&] {
            begin_output();
            char mark = 'a';
            for (std::size_t length : c.lines) {
                std::string text = line(length, mark++);
                expected += text + "\r\n";
                if (composed)
                    store_line(text);
                else
                    add_line(text);
            }
            end_output();
        });
        std::string joined;
        for (const std::string& w : writes) {
            joined += w;
            EXPECT_EQ(w.substr(w.size() - 2), "\r\n");
        }
        EXPECT_EQ(lengths_of(writes), c.writes);
        EXPECT_EQ(joined, expected);  // nothing of a cut-off attempt reaches the client
        expect_ended();
    }
}

TEST_F(Output, CutsAnOverlongLine) {
    auto writes = unit::capture_writes([] {
        begin_output();
        add_line(line(1500));
        end_output();
    });
    EXPECT_EQ(writes, std::vector<std::string>{line(1021) + "\r\n"});
}

// In debug mode every line of a multi-line reply is traced, in order, however its caller
// stores it, and the lines still reach the client whole.
TEST_F(Output, TracesEveryLineInDebugMode) {
    settings.debug = true;
    std::vector<std::string> lines = {"+OK"};
    for (int i = 1; i <= 40; ++i)
        lines.push_back(std::to_string(i) + " " + line(static_cast<std::size_t>(i * 9), 'u'));
    lines.push_back(".");
    std::string expected;
    for (const std::string& text : lines)
        expected += text + "\r\n";
    std::string sent;
    std::string trace = unit::logged([&] {
        sent = unit::capture([&] {
            begin_output();
            for (const std::string& text : lines)
                store_line(text);
            end_output();
        });
    });
    EXPECT_EQ(sent, expected);
    std::size_t at = 0;
    for (const std::string& text : lines) {
        std::size_t found = trace.find("out: " + text + "\n", at);
        ASSERT_NE(found, std::string::npos) << "not traced after the line before: " << text;
        at = found + 1;
    }
}

// Stores bytes as message text is stored, testing for a write before each store of one
// byte, or of two kept together.
void store_text(std::string_view bytes, bool pair) {
    TextRoom room = text_room();
    for (std::size_t i = 0; i < bytes.size(); i += pair ? 2 : 1) {
        if (room.next >= room.write_at)
            room = write_text(room);
        *room.next++ = bytes[i];
        if (pair)
            *room.next++ = bytes[i + 1];
    }
    text_stored(room);
}

// Message text: written once 1018 bytes wait; a text is split there, a pair is not.
TEST_F(Output, WritesMessageTextAt1018BytesAndKeepsPairsWhole) {
    struct Piece {
        bool pair;
        std::size_t length;  // of a text; a pair is two bytes
    };
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        std::vector<std::size_t> writes;  // the last one with the tail ".\r\n"
    };
    const Case cases[] = {
        {"a text fills to 1018 and goes on after the write", {{false, 2000}}, {1018, 985}},
        {"a pair at 1017 makes 1019", {{false, 1017}, {true, 2}, {false, 1}}, {1019, 4}},
        {"a text at 1017 is split after one byte", {{false, 1017}, {false, 2}}, {1018, 4}},
        {"a pair at 1018 waits for the write", {{false, 1018}, {true, 2}}, {1018, 5}},
        {"the tail never starts a write", {{false, 1017}, {true, 2}}, {1022}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected;
        auto writes = unit::capture_writes([&] {
            begin_output();
            for (const Piece& piece : c.pieces) {
                std::string text = piece.pair ? "\r\n" : line(piece.length);
                store_text(text, piece.pair);
                expected += text;
            }
            end_output(".\r\n");
        });
        std::string joined;
        for (const std::string& w : writes)
            joined += w;
        EXPECT_EQ(lengths_of(writes), c.writes);
        EXPECT_EQ(joined, expected + ".\r\n");
        expect_ended();
    }
}

}  // namespace
}  // namespace channel
