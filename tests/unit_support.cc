// The unit-test fixture: record resets and output capture.
#include "unit_support.h"

#include <cstdlib>
#include <cstdio>
#include <sys/socket.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "maildir/commit.h"
#include "maildir/entry_arena.h"
#include "maildir/logged_path.h"
#include "maildir/message_table.h"
#include "maildir/placement.h"
#include "settings.h"

namespace unit {

// Each record is overwritten with a value-initialised one, so nothing a previous test left in
// these globals reaches the next.
void reset_state() {
    settings = {};
    // Has to follow the clearing of settings, which would wipe both values.
    settings.remote_host = "127.0.0.1";
    settings.user = "alice";
    channel::line_buffer = {};
    maildir::message_table = {};
    maildir::entry_arena = {};
    maildir::placement = {};
    maildir::commit_state = {};
    maildir::logged_maildir_state = {};
}

void MaildirTest::SetUp() {
    StateTest::SetUp();
    saved_cwd_ = std::filesystem::current_path();
    // A writable array, because mkdtemp replaces the X's in place and maildir then takes the
    // finished name from it.
    char pattern[] = "/tmp/zoderaza-unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    maildir = pattern;
    std::filesystem::create_directory(maildir / "new");
    std::filesystem::create_directory(maildir / "cur");
    std::filesystem::current_path(maildir);
}

void MaildirTest::TearDown() {
    // Step out first, so the process is not left in a directory that no longer exists.
    std::filesystem::current_path(saved_cwd_);
    std::filesystem::remove_all(maildir);
}

std::string logged(const std::function<void()>& call) {
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr)
        return "<tmpfile failed>";
    // Keeps the real standard error open under another number, so it can be put back after call.
    int saved = dup(2);
    dup2(fileno(sink), 2);
    openlog("unit-test", LOG_PERROR, LOG_MAIL);
    call();
    closelog();
    dup2(saved, 2);
    close(saved);
    std::string text;
    // Descriptor 2 was a duplicate of the sink's and shared its file offset, which now stands
    // after the last message; reading must start from the beginning.
    std::rewind(sink);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, sink)) > 0;)
        text.append(chunk, n);
    std::fclose(sink);
    return text;
}

std::string capture(const std::function<void()>& call) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return "<socketpair failed>";
    std::string received;
    // Drains the socket while call runs; received belongs to this thread until the join.
    std::thread reader([&] {
        char chunk[4096];
        ssize_t n;
        while ((n = read(pair[0], chunk, sizeof chunk)) > 0)
            received.append(chunk, static_cast<std::size_t>(n));
    });
    int saved = dup(1);
    dup2(pair[1], 1);
    // Leaves descriptor 1 as the only write end.
    close(pair[1]);
    call();
    dup2(saved, 1);  // closes the last write end, so the reader sees the end
    close(saved);
    reader.join();
    close(pair[0]);
    return received;
}

std::vector<std::string> capture_writes(const std::function<void()>& call) {
    std::vector<std::string> writes;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
        ADD_FAILURE() << "socketpair failed";
        return writes;
    }
    // Read while call writes, so that a long reply cannot fill the socket and block.
    std::thread reader([&] {
        char record[4096];
        ssize_t n;
        // Each recv takes one packet: writes of 5 and 3 bytes give two strings, where capture
        // would return 8 joined bytes.
        while ((n = recv(pair[0], record, sizeof record, 0)) > 0)
            writes.emplace_back(record, static_cast<std::size_t>(n));
    });
    int saved = dup(1);
    dup2(pair[1], 1);
    close(pair[1]);
    call();
    // Drops the last write end, so recv returns 0 and the join below can finish.
    dup2(saved, 1);
    close(saved);
    reader.join();
    close(pair[0]);
    return writes;
}

}  // namespace unit
