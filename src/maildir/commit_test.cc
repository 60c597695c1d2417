// The move of commit_mailbox on a filesystem that cannot rename without replacing.
#include "maildir/commit.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "maildir/message_table.h"
#include "interposers.h"
#include "unit_support.h"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ostringstream content;
    content << std::ifstream(path, std::ios::binary).rdbuf();
    return content.str();
}

class CommitMove : public unit::MaildirTest {
protected:
    void TearDown() override {
        unit::renameat2_error = 0;
        unit::MaildirTest::TearDown();
    }
};

// Where the filesystem cannot refuse to replace, each move is a check that the target is
// free and one rename: never a second name for the message, as link then unlink would
// make, and renameat2 is asked once for the session. A target that is the message's own
// file under another name already holds it, and the name in new/ goes.
TEST_F(CommitMove, WithoutNoReplaceChecksTheTargetThenRenames) {
    for (int error : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(error);
        unit::reset_state();
        for (const char* dir : {"new", "cur"})
            for (const auto& entry : fs::directory_iterator(dir))
                fs::remove(entry.path());
        write_file("new/1000.a", "one\n");
        write_file("new/2000.b", "two\n");
        write_file("cur/2000.b:2", "older two\n");
        write_file("new/3000.c", "three\n");
        fs::create_hard_link("new/3000.c", "cur/3000.c:2");
        write_file("new/4000.d:2,S", "four\n");
        ASSERT_TRUE(maildir::add_message("1000.a", 4, 1000, maildir::MSG_IN_NEW));
        ASSERT_TRUE(maildir::add_message("2000.b", 4, 2000, maildir::MSG_IN_NEW));
        ASSERT_TRUE(maildir::add_message("3000.c", 6, 3000, maildir::MSG_IN_NEW));
        ASSERT_TRUE(maildir::add_message("4000.d:2,S", 5, 4000, maildir::MSG_IN_NEW));
        unit::renameat2_error = error;
        unit::renameat2_calls = 0;
        unit::link_calls = 0;
        EXPECT_TRUE(maildir::commit_mailbox());
        unit::renameat2_error = 0;
        EXPECT_LE(unit::renameat2_calls, 1);
        EXPECT_EQ(unit::link_calls, 0);
        // The same-named file in cur/ keeps its content; that message waits in new/.
        EXPECT_EQ(read_file("cur/2000.b:2"), "older two\n");
        EXPECT_EQ(read_file("new/2000.b"), "two\n");
        std::vector<std::string> in_new;
        for (const auto& entry : fs::directory_iterator("new"))
            in_new.push_back(entry.path().filename().string());
        EXPECT_EQ(in_new, std::vector<std::string>{"2000.b"});
        EXPECT_EQ(read_file("cur/1000.a:2"), "one\n");
        EXPECT_EQ(read_file("cur/3000.c:2"), "three\n");
        EXPECT_EQ(read_file("cur/4000.d:2,S"), "four\n");
    }
}

}  // namespace
