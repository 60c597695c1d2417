// One-line replies, and the LineBuffer they share with input, paths and multi-line output.
#include "channel/reply.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

#include "channel/line_buffer.h"
#include "channel/output.h"
#include "settings.h"

namespace channel {

constinit LineBuffer line_buffer{};

namespace {

// Text plus CR LF must fit the buffer: the text gets at most 1021 bytes, NUL excluded.
constexpr int TEXT_ROOM = 1022;
static_assert(TEXT_ROOM + 2 == LINE_BUFFER_SIZE);

}  // namespace

void send_reply(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(line_buffer.text.data(), TEXT_ROOM, format, args);
    va_end(args);
    // No reply of the server comes near the limit; a longer one is cut rather than split.
    if (length < 0)
        length = 0;
    if (length >= TEXT_ROOM)
        length = TEXT_ROOM - 1;
    if (settings.debug)
        syslog(LOG_DEBUG, "out: %s", line_buffer.text.data());
    line_buffer.text[length] = '\r';
    line_buffer.text[length + 1] = '\n';
    write_client(length + 2);
}

}  // namespace channel
