// Replies to the client: one line, formatted into the LineBuffer and sent in one write.
// Each reply either is written whole or ends the process through abort_session.
#pragma once

namespace channel {

// Formats one reply into the LineBuffer and sends it with CR LF in a single write.
// Traced as "out: %s" in debug mode. Returns only when the whole line was written.
[[gnu::format(printf, 1, 2)]] void send_reply(const char* format, ...);

}  // namespace channel
