// The unrecoverable ends of a session: abort_session and the two signals it answers.
// Signal handlers only record; the main flow logs and ends.
#pragma once

namespace channel {

// Installs handle_signal for SIGALRM, then SIGPIPE, without SA_RESTART, so the blocked
// read or write returns. No other signal is touched.
void install_signal_handlers();

// The handler: records the signal and re-arms the alarm so that a time-out that fired
// just before a read began still interrupts that read.
void handle_signal(int signal_number);

// When a signal has been recorded, logs "[%s] timeout, exiting" or "[%s] pipe closed,
// exiting" and aborts the session with that reason. Otherwise returns.
void end_if_signalled();

// Logs "[%s] timeout, exiting" and aborts the session with the reason "timeout".
[[noreturn]] void end_on_timeout();

// What abort_session runs, with its reason, between disarming the time-out and exiting:
// the layer that owns the mailbox hands it down at start-up. nullptr, the start, for none.
using AbortStep = void (*)(const char* reason);
void set_abort_step(AbortStep step);

// Disarms the time-out, runs the abort step and exits with status 0. The client gets no
// reply.
[[noreturn]] void abort_session(const char* reason);

}  // namespace channel
