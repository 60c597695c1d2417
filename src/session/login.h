// USER and PASS against the system accounts, and the change of identity.
#pragma once

#include "session/protocol.h"

namespace session {

// Records the login name, copied as sent; settings.user becomes its loggable form.
// Charges only "-ERR user already specified".
Charge cmd_user(const CommandLine& line, ProtocolState& state);

// Tests the password with crypt(3). On success takes on the account's identity, enters
// its home directory, opens the Maildir (whose report answers) and sets TRANSACTION.
// A failed login, answered a fixed delay after the line was read, and a failed identity
// change or home directory end the process with status 0.
Charge cmd_pass(const CommandLine& line, ProtocolState& state);

}  // namespace session
