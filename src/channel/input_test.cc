// The reader of the client where more input may follow the end: the end of input and a
// read error are final, as a stream's indicators stay set.
#include "channel/input.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "unit_support.h"

namespace channel {
namespace {

// Descriptor 0 is the read end of a FIFO, which a writer may open again after the end of
// input, as a terminal's user types on after ^D.
class Input : public unit::StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        reset_input();
        char pattern[] = "/tmp/zoderaza-input-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fifo_ = dir_ + "/fifo";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        saved_input_ = dup(0);
        int reader = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        dup2(reader, 0);
        close(reader);
    }
    void TearDown() override {
        dup2(saved_input_, 0);
        close(saved_input_);
        std::filesystem::remove_all(dir_);
        reset_input();
    }
    int open_writer() { return open(fifo_.c_str(), O_WRONLY | O_NONBLOCK); }
    static void block_on_reads() { fcntl(0, F_SETFL, fcntl(0, F_GETFL) & ~O_NONBLOCK); }

    // A command line is there to read, yet the next read_line ends the session, logging
    // the line that names how the input stopped.
    void expect_nothing_more_read(const char* logged) {
        int writer = open_writer();
        ASSERT_GE(writer, 0);
        ASSERT_EQ(write(writer, "QUIT\r\n", 6), 6);
        EXPECT_EXIT(
            {
                openlog("unit-test", LOG_PERROR, LOG_MAIL);
                read_line({1, std::nullopt});
            },
            testing::ExitedWithCode(0), logged);
        close(writer);
    }

private:
    std::string dir_;
    std::string fifo_;
    int saved_input_ = -1;
};

TEST_F(Input, NothingIsReadAfterTheEndOfInput) {
    block_on_reads();
    int writer = open_writer();
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "NOOP", 4), 4);
    close(writer);
    InputLine last = read_line({1, std::nullopt});  // the last bytes, ended by the end of input
    EXPECT_EQ(std::string(line_buffer.text.data(), last.length), "NOOP");
    EXPECT_FALSE(last.whole);
    expect_nothing_more_read("\\[127\\.0\\.0\\.1\\] end of line from client");
}

// A non-blocking descriptor with nothing to read fails the read (EAGAIN); the session's
// first look at its input then ends it, though a line comes afterwards.
TEST_F(Input, NothingIsReadAfterAReadError) {
    int writer = open_writer();
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(input_begins_with("\r\n\r\n", 4, {1, std::nullopt}));
    expect_nothing_more_read(
        "\\[127\\.0\\.0\\.1\\] unable to read from client: Resource temporarily unavailable");
    close(writer);
}

}  // namespace
}  // namespace channel
