// Shared fixture of the unit tests: fresh process-wide records and captured client output.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace unit {

// Resets Settings, LineBuffer, MessageTable and the store's own records to their start-up
// state (remote_host and user set to "127.0.0.1" and "alice", so log lines can be
// formatted).
void reset_state();

// Runs call with descriptor 1 on a socketpair, restores descriptor 1 before returning,
// and returns every byte written.
std::string capture(const std::function<void()>& call);

// As capture, on a packet socket, where every write stays one record: the writes in order.
std::vector<std::string> capture_writes(const std::function<void()>& call);

// Runs call with syslog copied to standard error (LOG_PERROR), that in turn to a file;
// returns what was logged, one line a message.
std::string logged(const std::function<void()>& call);

class StateTest : public ::testing::Test {
protected:
    void SetUp() override { reset_state(); }
};

// A StateTest in a Maildir of its own holding new/ and cur/, the working directory as
// after the scan; removed with its content afterwards.
class MaildirTest : public StateTest {
protected:
    std::filesystem::path maildir;

    void SetUp() override;
    void TearDown() override;

private:
    std::filesystem::path saved_cwd_;
};

}  // namespace unit
