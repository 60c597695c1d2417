// USER, PASS and the change of identity.
// The password and the stored hash are never logged, sent or kept after the comparison.
#include "session/login.h"

#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "maildir/scan.h"
#include "settings.h"

namespace session {

namespace {

// What PASS needs of an account, copied before endpwent may invalidate the entry.
struct Account {
    bool found = false;
    char* hash = nullptr;  // from the shadow entry when there is one, else from passwd
    uid_t uid = 0;
    gid_t gid = 0;
    char* home = nullptr;
};

void clear_line_buffer() {
    explicit_bzero(channel::line_buffer.text.data(), channel::LINE_BUFFER_SIZE);
}

void forget_hash(Account& account) {
    if (account.hash != nullptr) {
        explicit_bzero(account.hash, std::strlen(account.hash));
        std::free(account.hash);
        account.hash = nullptr;
    }
}

Account look_up(const char* name) {
    Account account;
    const passwd* entry = getpwnam(name);
    if (entry != nullptr) {
        account.found = true;
        account.uid = entry->pw_uid;
        account.gid = entry->pw_gid;
        account.home = strdup(entry->pw_dir != nullptr ? entry->pw_dir : "");
        if (entry->pw_passwd != nullptr)
            account.hash = strdup(entry->pw_passwd);
    }
    endpwent();
    if (!account.found)
        return account;
    // On a shadow system the passwd field is only a placeholder.
    if (const spwd* shadow = getspnam(name); shadow != nullptr) {
        forget_hash(account);
        if (shadow->sp_pwdp != nullptr)
            account.hash = strdup(shadow->sp_pwdp);
    }
    endspent();
    return account;
}

using CryptFunction = char* (*)(const char*, const char*, crypt_data*);

// libcrypt is loaded when a password is first checked rather than at start: a
// pre-authenticated session never needs it, and loading a second library costs more than
// a tenth of such a session's start-up. A library that cannot be loaded gives no result,
// which fails the login like a wrong password; the log says why.
CryptFunction find_crypt() {
    static CryptFunction function = nullptr;
    if (function == nullptr) {
        void* library = dlopen(ZODERAZA_LIBCRYPT, RTLD_NOW | RTLD_LOCAL);
        void* symbol = library != nullptr ? dlsym(library, "crypt_r") : nullptr;
        if (symbol == nullptr) {
            syslog(LOG_ERR, "[%s][%s] unable to load " ZODERAZA_LIBCRYPT ": %s",
                   settings.remote_host, settings.user, dlerror());
            return nullptr;
        }
        function = reinterpret_cast<CryptFunction>(symbol);
    }
    return function;
}

// A hash that is missing, empty or locked ("!", "*") never matches any password.
bool password_matches(const char* password, const char* hash) {
    if (hash == nullptr || hash[0] == '\0' || hash[0] == '!' || hash[0] == '*')
        return false;
    CryptFunction crypt_function = find_crypt();
    if (crypt_function == nullptr)
        return false;
    static crypt_data work;
    const char* result = crypt_function(password, hash, &work);
    bool matches = result != nullptr && std::strcmp(result, hash) == 0;
    explicit_bzero(&work, sizeof work);
    return matches;
}

[[noreturn]] void fail_login(const char* log_format) {
    syslog(LOG_INFO, log_format, settings.remote_host, settings.user);
    channel::send_reply("-ERR login incorrect");
    clear_line_buffer();
    std::exit(0);
}

}  // namespace

Charge cmd_user(std::string_view argument) {
    if (settings.user != nullptr) {
        channel::send_reply("-ERR user already specified");
        return Charge::CHARGED;
    }
    if (argument.empty()) {
        channel::send_reply("-ERR argument expected");
        return Charge::FREE;
    }
    char* name = strndup(argument.data(), argument.size());
    if (name == nullptr) {
        channel::send_reply("-ERR unable to allocate memory");
        return Charge::FREE;
    }
    settings.user = name;
    channel::send_reply("+OK");
    return Charge::FREE;
}

Charge cmd_pass(std::string_view argument, ProtocolState& state) {
    if (settings.user == nullptr) {
        channel::send_reply("-ERR user first");
        return Charge::CHARGED;
    }
    if (state == ProtocolState::TRANSACTION) {
        channel::send_reply("-ERR already authenticated");
        return Charge::CHARGED;
    }
    if (argument.empty()) {
        channel::send_reply("-ERR argument expected");
        return Charge::CHARGED;
    }
    // The argument ends at the line's NUL: the password is the rest of the line, whole.
    const char* password = argument.data();

    Account account = look_up(settings.user);
    if (!account.found)
        fail_login("[%s] user unknown: [%s]");
    bool matches = password_matches(password, account.hash);
    forget_hash(account);
    if (!matches)
        fail_login("[%s] login incorrect for [%s]");
    clear_line_buffer();

    if (initgroups(settings.user, account.gid) != 0 || setgid(account.gid) != 0 ||
        setuid(account.uid) != 0) {
        syslog(LOG_ERR, "[%s][%s] unable to set privileges: %m", settings.remote_host,
               settings.user);
        channel::send_reply("-ERR unable to setup privileges");
        std::exit(0);
    }
    if (account.home == nullptr || chdir(account.home) != 0) {
        syslog(LOG_ERR, "unable to access home directory %s: %m",
               account.home != nullptr ? account.home : "");
        channel::send_reply("-ERR unable to access homedir");
        std::exit(0);
    }
    maildir::open_mailbox();
    state = ProtocolState::TRANSACTION;
    return Charge::FREE;
}

}  // namespace session
