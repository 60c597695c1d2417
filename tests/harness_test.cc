// The harness itself: a server that cannot be started fails its test with the step that
// failed and why, rather than leaving the test to read from a server that is not there.
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

TEST(Harness, ASetUpStepThatFailsSaysWhichAndWhy) {
    TempDir dir;
    struct Case {
        const char* what;
        Options options;
        std::string reason;
    };
    Options missing_cwd;
    missing_cwd.cwd = dir / "gone";
    Options missing_binary;
    missing_binary.binary = dir / "no-such-server";
    Options missing_accounts;  // a directory without passwd, group and shadow
    missing_accounts.account_files = dir.path();
    std::vector<Case> cases = {
        {"cwd", missing_cwd, "chdir " + dir / "gone" + ": No such file or directory"},
        {"binary", missing_binary,
         "execve " + dir / "no-such-server" + ": No such file or directory"},
    };
    if (geteuid() == 0)  // the account files take the place of /etc's only as root
        cases.push_back({"account files", missing_accounts,
                         "account file " + dir / "passwd" + ": No such file or directory"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Session session(c.options);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "the server could not be started: harness: " + c.reason);
        }
    }
}

}  // namespace
