// abort_session, handle_signal and the pending-signal flag.
// Nothing unsafe in a signal handler (syslog, stdio, the commit) runs inside one.
#include "channel/abort.h"

#include <csignal>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

#include "settings.h"

namespace channel {

namespace {

// How the session ends when it cannot go on.
struct Ending {
    volatile std::sig_atomic_t pending_signal = 0;  // written by handle_signal only
    AbortStep abort_step = nullptr;
};

constinit Ending ending{};

}  // namespace

void handle_signal(int signal_number) {
    ending.pending_signal = signal_number;
    // If the time-out fired between alarm() and the blocking call, that call would wait
    // forever; a fresh alarm interrupts it a second later.
    if (signal_number == SIGALRM)
        alarm(1);
}

void install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = handle_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);
    sigaction(SIGPIPE, &action, nullptr);
}

namespace {

[[noreturn]] void end_for(const char* reason) {
    syslog(LOG_ERR, "[%s] %s, exiting", settings.remote_host, reason);
    abort_session(reason);
}

}  // namespace

void end_if_signalled() {
    int signal_number = ending.pending_signal;
    if (signal_number != 0)
        end_for(signal_number == SIGALRM ? "timeout" : "pipe closed");
}

void end_on_timeout() {
    end_for("timeout");
}

void set_abort_step(AbortStep step) {
    ending.abort_step = step;
}

void abort_session(const char* reason) {
    // Disarmed first, so the abort step (a commit under -c) cannot be cut short.
    alarm(0);
    if (ending.abort_step != nullptr)
        ending.abort_step(reason);
    std::exit(0);
}

}  // namespace channel
