// Benchmark sessions: a program started on a loopback TCP socket and a scripted client.
// The server and its floors run under the same client, so only the program differs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Step {
    std::string request;                // the client's line with CR LF; empty for the greeting
    bool multiline = false;             // a reply that ends with a line holding a single dot
    std::string response;               // the bytes expected back
    std::vector<std::uint32_t> writes;  // the sizes of the writes that carry them
    // On TCP the server holds a reply of many writes in the kernel from this write to its
    // end, so that it leaves in full segments; NOT_HELD when it sends each write at once.
    std::uint32_t held_from = NOT_HELD;
    static constexpr std::uint32_t NOT_HELD = UINT32_MAX;
};

struct Script {
    Step greeting;
    std::vector<Step> steps;
};

struct Run {
    double total = 0;              // seconds from the start of the program to its exit
    double greeting = 0;           // from the start to the greeting's last byte
    std::vector<double> steps;     // from each request to the last byte of its reply
    long peak_kb = 0;              // the program's peak resident memory before its last step
    bool ok = true;                // every reply as expected and exit status 0
};

// Runs every program from now on over a Unix socket pair instead of loopback TCP.
void use_unix_socket_pairs();

// Starts argv with the server end of a fresh loopback connection (or socket pair) on
// descriptors 0 and 1 and the given environment ("NAME=value"; none by default); returns
// the client end.
// These calls may run in several threads at once.
int start_program(const std::vector<std::string>& argv, int& pid,
                  const std::vector<std::string>& environment = {});
// Waits for the program; false unless it exited with status 0.
bool reap(int pid);

// Runs argv once against the script, timing the greeting and each step.
Run run_script(const std::vector<std::string>& argv, const Script& script,
               const std::vector<std::string>& environment = {});
// Runs argv once and fills in each response as it comes (the requests and kinds given).
bool capture_script(const std::vector<std::string>& argv, Script& script,
                    const std::vector<std::string>& environment = {});
// The time from the start of argv to the end of the one line it writes.
Run run_line_program(const std::vector<std::string>& argv);

// Writes the script's replies as a replay file for the floor program.
void write_replay(const Script& script, const std::string& path);

}  // namespace bench
