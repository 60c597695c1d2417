// Unique names and the unique-ids that UIDL reports: the colon rule, the escaped form of
// names that would break a listing, and the form of those too long for a line.
#include "maildir/unique_id.h"

#include <string>

#include <gtest/gtest.h>

namespace maildir {
namespace {

std::string uid_of(const std::string& name) {
    char uid[UID_SIZE];
    return std::string(message_uid(name.c_str(), uid));
}

// Names of visible ASCII keep their unique name as their unique-id.
TEST(UniqueId, EndsAtFirstColonFromSecondCharacter) {
    struct Case {
        const char* name;
        const char* uid;
    };
    const Case cases[] = {
        {"1700000000.M1P2.host", "1700000000.M1P2.host"},
        {"1700000000.M1P2.host:2,S", "1700000000.M1P2.host"},
        {"a:b:c", "a"},
        {"a:", "a"},
        {":abc", ":abc"},
        {":abc:2,", ":abc"},
        {"::", ":"},
        {":", ":"},
        {"back\\x41slash", "back\\x41slash"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unique_name(c.name), c.uid);
        EXPECT_EQ(uid_of(c.name), c.uid);
    }
}

TEST(UniqueId, BytesOutsideVisibleAsciiAreEscaped) {
    struct Case {
        std::string name;
        const char* uid;
    };
    const Case cases[] = {
        {"1.evil\r\n.\r\n+OK injected", "1.evil\\x0d\\x0a.\\x0d\\x0a+OK\\x20injected"},
        {"1.evil\r\n.\r\n+OK:2,S", "1.evil\\x0d\\x0a.\\x0d\\x0a+OK"},
        {"with space:2,", "with\\x20space"},
        {"caf\xc3\xa9.host", "caf\\xc3\\xa9.host"},
        {"del\x7f", "del\\x7f"},
        {"\t:2,S", "\\x09"},
        {":\x01", ":\\x01"},
        {std::string("nul\0", 4), "nul"},  // a name ends at its NUL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(uid_of(c.name), c.uid);
    }
}

// Each byte is looked at wherever it stands in the name, eight bytes at a time and in the
// tail: the bytes at either edge of visible ASCII and beyond them.
TEST(UniqueId, EveryPositionOfEveryByteIsLookedAt) {
    for (int byte : {0x01, 0x20, 0x21, 0x7e, 0x7f, 0x80, 0xa0, 0xff}) {
        bool visible = byte >= 0x21 && byte <= 0x7e;
        for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 23u}) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string name(length, 'm');
                name[at] = static_cast<char>(byte);
                SCOPED_TRACE(std::to_string(byte) + " at " + std::to_string(at) + " of " +
                             std::to_string(length));
                std::string uid = uid_of(name + ":2,S");
                EXPECT_EQ(uid.size(), visible ? length : length + 3);
                EXPECT_EQ(uid == name, visible);
            }
        }
    }
}

// Whatever the name, the unique-id fits UID_ROOM; a name whose unique-id would not fit
// is cut (never inside an escape) and marked with a hash of the whole unique name.
TEST(UniqueId, LongFormsFitTheLineAndStayApart) {
    const std::string fits(UID_ROOM, 'x');
    EXPECT_EQ(uid_of(fits), fits);
    EXPECT_EQ(uid_of(fits + ":2,S"), fits);
    const std::string escaped_fits = std::string(UID_ROOM - 4, 'y') + "\x01";
    EXPECT_EQ(uid_of(escaped_fits), std::string(UID_ROOM - 4, 'y') + "\\x01");

    // The hash is part of what clients store: it must not change between releases.
    EXPECT_EQ(uid_of(fits + "x"), std::string(989, 'x') + "#b5c5f3199865b37f");
    EXPECT_EQ(uid_of(std::string(300, '\x01')),
              [] {
                  std::string cut;
                  for (int i = 0; i < 247; ++i)
                      cut += "\\x01";
                  return cut + "#c557529d251390e1";
              }());
    const std::string overlong[] = {
        escaped_fits + "z",
        std::string(987, 'a') + "\x02" + std::string(30, 'b'),
        std::string(1019, 'c'),
        std::string(1018, 'c') + "d",
        std::string(400, '\xff'),
        std::string(399, '\xff') + "\xfe",
    };
    std::vector<std::string> seen;
    for (const std::string& name : overlong) {
        SCOPED_TRACE(name.size());
        std::string uid = uid_of(name);
        ASSERT_LE(uid.size(), UID_ROOM);
        ASSERT_GE(uid.size(), 17u);
        EXPECT_EQ(uid[uid.size() - 17], '#');
        std::string cut = uid.substr(0, uid.size() - 17);
        EXPECT_EQ(cut.find("\\x", cut.size() < 3 ? 0 : cut.size() - 3), std::string::npos);
        EXPECT_EQ(uid, uid_of(name + ":2,S")) << "the move into cur/ keeps it";
        for (unsigned char byte : uid)
            EXPECT_TRUE(byte >= 0x21 && byte <= 0x7e);
        for (const std::string& other : seen)
            EXPECT_NE(uid, other);
        seen.push_back(uid);
    }
}

}  // namespace
}  // namespace maildir
