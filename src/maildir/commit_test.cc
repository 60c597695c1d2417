// The move of commit_mailbox on a filesystem that cannot rename without replacing.
#include "maildir/commit.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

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

TEST_F(CommitMove, FallsBackToLinkWithoutReplacing) {
    for (int error : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(error);
        unit::reset_state();
        for (const auto& entry : fs::directory_iterator("cur"))
            fs::remove(entry.path());
        write_file("new/1000.a", "one\n");
        write_file("new/2000.b", "two\n");
        write_file("cur/2000.b:2", "older two\n");
        ASSERT_TRUE(maildir::add_message("1000.a", 4, 1000, maildir::MSG_IN_NEW));
        ASSERT_TRUE(maildir::add_message("2000.b", 4, 2000, maildir::MSG_IN_NEW));
        unit::renameat2_error = error;
        EXPECT_TRUE(maildir::commit_mailbox());
        unit::renameat2_error = 0;
        EXPECT_FALSE(fs::exists("new/1000.a"));
        EXPECT_EQ(read_file("cur/1000.a:2"), "one\n");
        // The same-named file in cur/ keeps its content; the message waits in new/.
        EXPECT_EQ(read_file("cur/2000.b:2"), "older two\n");
        EXPECT_EQ(read_file("new/2000.b"), "two\n");
        fs::remove("new/2000.b");
    }
}

}  // namespace
