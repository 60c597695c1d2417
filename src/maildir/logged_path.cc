// The Maildir and the files in it as log lines name them.
#include "maildir/logged_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "escape.h"
#include "settings.h"

namespace maildir {

constinit LoggedMaildir logged_maildir_state{};

namespace {

// The Maildir's absolute name, in room or the setting itself: the setting when it is
// absolute, or empty (no directory anywhere); else the working directory, which is the
// Maildir once entered, and before that the directory it was looked for from, followed
// by the setting. The setting as it is when the working directory has no name.
const char* absolute_maildir(char (&room)[PATH_MAX]) {
    const char* name = settings.maildir != nullptr ? settings.maildir : "";
    if (name[0] == '/' || name[0] == '\0' || getcwd(room, sizeof room) == nullptr)
        return name;
    if (logged_maildir_state.entered)
        return room;
    std::size_t length = std::strlen(room);
    int written = std::snprintf(room + length, sizeof room - length, "%s%s",
                                room[length - 1] == '/' ? "" : "/", name);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof room - length)
        return name;
    return room;
}

}  // namespace

void note_maildir_entered() {
    logged_maildir_state.entered = true;
}

const char* logged_maildir() {
    LoggedMaildir& state = logged_maildir_state;
    if (state.name == nullptr) {
        int error = errno;
        char room[PATH_MAX];
        const char* name = absolute_maildir(room);
        const char* shown = loggable(name);
        state.name = shown == room ? strdup(room) : shown;
        errno = error;
    }
    // Without memory for a copy the line still goes out.
    return state.name != nullptr ? state.name : "(unprintable)";
}

const char* logged_name(const char* path, LoggedName& out) {
    std::string_view view(path);
    if (!needs_escape(view, Kept::PRINTABLE))
        return path;
    escape_text(view, Kept::PRINTABLE, out.data(), out.size() - 1);
    return out.data();
}

}  // namespace maildir
