// The message-number grammar and the listing lines, called directly.
#include "session/listing.h"

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel/output.h"
#include "maildir/message_table.h"
#include "maildir/unique_id.h"
#include "session/command_loop.h"
#include "unit_support.h"

namespace {

using session::Charge;

// Answers word and argument as the command loop does in TRANSACTION state.
Charge command(std::string_view word, std::string_view argument) {
    session::ProtocolState state = session::ProtocolState::TRANSACTION;
    return session::dispatch(session::CommandLine{word, argument}, state);
}

class Listing : public unit::StateTest {
protected:
    // Four messages, oldest first, message 3 marked deleted. The names have no file
    // behind them, so an accepted RETR or TOP ends at "-ERR no such message".
    void SetUp() override {
        unit::StateTest::SetUp();
        const char* names[] = {"m1.host", "m2.host:2,S", "m3.host", "m4.host"};
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(maildir::add_message(names[i], 100 * (i + 1), 1000 + i, 0));
        ASSERT_EQ(unit::capture([] { (void)command("dele", "3"); }), "+OK\r\n");
    }
};

struct Outcome {
    std::string reply;
    Charge charge;
};

Outcome run(const std::function<Charge()>& command) {
    Charge charge = Charge::FREE;
    std::string reply = unit::capture([&] { charge = command(); });
    return {reply, charge};
}

TEST_F(Listing, MessageNumberGrammar) {
    // list: the reply of a command whose further argument is forbidden, nullptr when
    // the number is accepted; top: the same for TOP, whose line count follows.
    struct Case {
        const char* arg;
        const char* list;
        const char* top;
    };
    const Case cases[] = {
        {"", "-ERR argument expected", "-ERR argument expected"},
        {"x", "-ERR number expected", "-ERR number expected"},
        {"+1", "-ERR number expected", "-ERR number expected"},
        {"-1", "-ERR number expected", "-ERR number expected"},
        {"1x", "-ERR syntax error", "-ERR syntax error"},
        {"1\t", "-ERR syntax error", "-ERR syntax error"},
        {"1.", "-ERR syntax error", "-ERR syntax error"},
        {"1-2", "-ERR syntax error", "-ERR syntax error"},
        {"0", "-ERR no such message", "-ERR no such message"},
        {"5", "-ERR no such message", "-ERR no such message"},
        {"5 1", "-ERR no such message", "-ERR no such message"},
        {"4294967296", "-ERR no such message", "-ERR no such message"},
        {"4294967297", "-ERR no such message", "-ERR no such message"},
        {"18446744073709551617", "-ERR no such message", "-ERR no such message"},
        {"3", "-ERR message deleted", "-ERR message deleted"},
        {"3 junk", "-ERR message deleted", "-ERR message deleted"},
        {"003 1", "-ERR message deleted", "-ERR message deleted"},
        {"3x", "-ERR syntax error", "-ERR syntax error"},
        {"1 2", "-ERR unexpected argument", nullptr},
        {"1 x", "-ERR unexpected argument", "-ERR number expected"},
        {"1 -1", "-ERR unexpected argument", "-ERR number expected"},
        {"1 2x", "-ERR unexpected argument", "-ERR syntax error"},
        {"1 2 3", "-ERR unexpected argument", "-ERR unexpected argument"},
        {"1 99999999999999999999", "-ERR unexpected argument", nullptr},
        {"1 2   ", "-ERR unexpected argument", nullptr},
        {"2", nullptr, "-ERR argument expected"},
        {"0002", nullptr, "-ERR argument expected"},
        {"2   ", nullptr, "-ERR argument expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("argument \"") + c.arg + "\"");
        std::string refused = c.list ? std::string(c.list) + "\r\n" : "";
        // Without an argument LIST and UIDL give the listing instead.
        if (c.arg[0] != '\0') {
            Outcome list = run([&] { return command("list", c.arg); });
            EXPECT_EQ(list.reply, c.list ? refused : "+OK 2 200\r\n");
            EXPECT_EQ(list.charge, c.list ? Charge::CHARGED : Charge::FREE);
            Outcome uidl = run([&] { return command("uidl", c.arg); });
            EXPECT_EQ(uidl.reply, c.list ? refused : "+OK 2 m2.host\r\n");
            EXPECT_EQ(uidl.charge, c.list ? Charge::CHARGED : Charge::FREE);
        }
        Outcome retr = run([&] { return command("retr", c.arg); });
        EXPECT_EQ(retr.reply, c.list ? refused : "-ERR no such message\r\n");
        EXPECT_EQ(retr.charge, c.list ? Charge::CHARGED : Charge::FREE);
        Outcome top = run([&] { return command("top", c.arg); });
        EXPECT_EQ(top.reply, std::string(c.top ? c.top : "-ERR no such message") + "\r\n");
        EXPECT_EQ(top.charge, c.top ? Charge::CHARGED : Charge::FREE);
        // Last, since an accepted DELE marks the message: a refusal never charges.
        Outcome dele = run([&] { return command("dele", c.arg); });
        EXPECT_EQ(dele.reply, c.list ? refused : "+OK\r\n");
        EXPECT_EQ(dele.charge, Charge::FREE);
        if (!c.list) {
            EXPECT_EQ(unit::capture([] { (void)command("rset", ""); }),
                      "+OK maildir: 4 message(s) 1000 octet(s)\r\n");
            ASSERT_EQ(unit::capture([] { (void)command("dele", "3"); }), "+OK\r\n");
        }
    }
    // No refusal touched the marks or the counters.
    EXPECT_EQ(maildir::message_table.live_count, 3);
    EXPECT_EQ(maildir::message_table.live_bytes, 700);
}

TEST_F(Listing, ParseGivesIndexAndFurtherArgument) {
    std::optional<session::MessageArg> arg;
    std::string sent = unit::capture(
        [&] { arg = session::parse_message_arg("04   10 x", session::FurtherArg::REQUIRED); });
    EXPECT_EQ(sent, "");
    ASSERT_TRUE(arg);
    EXPECT_EQ(arg->index, 3);
    EXPECT_EQ(arg->further, "10 x");
}

TEST_F(Listing, FormatListLine) {
    ASSERT_TRUE(maildir::add_message(":odd:2,S", 5'000'000'000, 2000, 0));
    std::string sent = unit::capture([] {
        channel::begin_output();
        session::format_list_line(4, false, "+OK ");
        session::format_list_line(4, true, "");
        session::format_list_line(1, true, "+OK ");
        session::format_list_line(0, false, "");
        channel::end_output();
    });
    EXPECT_EQ(sent, "+OK 5 5000000000\r\n5 :odd\r\n+OK 2 m2.host\r\n1 100\r\n");
    // The UID is cut from the name in the output only.
    EXPECT_STREQ(maildir::entry_name(maildir::message_table.entries[4]), ":odd:2,S");
}

// Lines of every length, most composed in place and the rest on the way to the pending
// output, must leave in the chunks of the one rule that add_line applies.
using ListingWrites = unit::StateTest;

TEST_F(ListingWrites, KeepTheChunkingRuleForLinesOfAnyLength) {
    std::mt19937 random(20261218);
    std::vector<std::string> uids, sizes;
    for (int i = 0; i < 600; ++i) {
        std::size_t length = random() % 3 == 0 ? 1 + random() % 40 : 1 + random() % 1019;
        std::string name(length, static_cast<char>('a' + i % 26));
        std::size_t colon = random() % (length + 8);
        if (colon > 0 && colon < length)
            name[colon] = ':';
        // Sizes past 32 bits, yet with a total that a mailbox could have.
        std::int64_t size = random() % 4 == 0 ? std::int64_t{1} << (random() % 48) : i;
        ASSERT_TRUE(maildir::add_message(name.c_str(), size, 1000 + i, 0));
        if (i % 7 == 3) {
            maildir::message_table.entries[i]->flags |= maildir::MSG_DELETED;
            continue;
        }
        std::string number = std::to_string(i + 1) + " ";
        char uid[maildir::UID_SIZE];
        uids.push_back(number + std::string(maildir::message_uid(name.c_str(), uid)));
        sizes.push_back(number + std::to_string(size));
    }
    for (bool uidl : {false, true}) {
        SCOPED_TRACE(uidl ? "UIDL" : "LIST");
        std::vector<std::string> lines = uidl ? uids : sizes;
        lines.insert(lines.begin(), "+OK");
        lines.push_back(".");
        // The same lines handed to add_line one by one, which applies the rule itself.
        std::vector<std::string> expected = unit::capture_writes([&] {
            channel::begin_output();
            for (const std::string& line : lines)
                channel::add_line(line);
            channel::end_output();
        });
        ASSERT_GT(expected.size(), 1u);
        EXPECT_EQ(unit::capture_writes([uidl] { (void)command(uidl ? "uidl" : "list", ""); }),
                  expected);
    }
}

TEST_F(Listing, ListingLeavesDeletedOut) {
    EXPECT_EQ(run([] { return command("list", ""); }).reply,
              "+OK\r\n1 100\r\n2 200\r\n4 400\r\n.\r\n");
    EXPECT_EQ(run([] { return command("uidl", ""); }).reply,
              "+OK\r\n1 m1.host\r\n2 m2.host\r\n4 m4.host\r\n.\r\n");
    for (const char* n : {"1", "2", "4"})
        (void)unit::capture([n] { (void)command("dele", n); });
    Outcome empty = run([] { return command("uidl", ""); });
    EXPECT_EQ(empty.reply, "+OK\r\n.\r\n");
    EXPECT_EQ(empty.charge, Charge::FREE);
}

}  // namespace
