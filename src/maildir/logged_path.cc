// The Maildir and the files in it as log lines name them.
#include "maildir/logged_path.h"

#include <cerrno>
#include <string_view>

#include "escape.h"
#include "settings.h"

namespace maildir {

constinit LoggedMaildir logged_maildir_state{};

const char* logged_maildir() {
    LoggedMaildir& state = logged_maildir_state;
    if (state.name == nullptr) {
        int error = errno;
        state.name = loggable(settings.maildir != nullptr ? settings.maildir : "");
        errno = error;
    }
    // Without memory for an escaped copy the line still goes out.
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
