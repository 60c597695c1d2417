// Settings: what the command line and the environment chose for this process.
// Read by every layer; filled by start-up, later only user (USER) and maildir (open_mailbox)
// change.
#pragma once

struct Settings {
    int timeout = 60;              // seconds for each command read and each client write; >= 1
    bool commit_on_error = false;  // -c: commit the mailbox when the session is aborted
    bool debug = false;            // -d: protocol trace at LOG_DEBUG
    bool no_move = false;          // -n: leave new/ as it is at commit
    bool quiet = false;            // -q: no connection line, no quit lines
    bool preauth = false;          // -a, -u: start in TRANSACTION state
    const char* maildir = nullptr;      // -m, else chosen by open_mailbox
    const char* remote_host = nullptr;  // the client's name in log lines; set once start-up ends
    const char* user = nullptr;         // -u, the pre-auth fallback, or USER
};

extern Settings settings;
