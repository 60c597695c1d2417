// USER, PASS and the change of identity.
// The password and the stored hash are never logged, sent or kept after the comparison.
#include "session/login.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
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

inline constexpr long SECONDS_PER_DAY = 86400;

// What PASS needs of an account, copied before endpwent may invalidate the entry.
struct Account {
    bool found = false;
    char* hash = nullptr;  // from the shadow entry when there is one, else from passwd
    uid_t uid = 0;
    gid_t gid = 0;
    char* home = nullptr;
    // The shadow entry's ageing fields (days since 1970-01-01; -1: not set).
    long last_change = -1;
    long max_age = -1;
    long inactive = -1;
    long expire = -1;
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

// getspnam's errno for a name without an entry, as getpwnam(3) lists them.
bool no_such_entry(int error) {
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

// An unreadable shadow database would look like a wrong password; the log says why. A
// chain of databases ("files systemd") reports the shadow file it could not read as no
// entry, so a server that is not root and found only the placeholder "x" tries the file.
void read_shadow(const char* name, Account& account) {
    errno = 0;
    const spwd* shadow = getspnam(name);
    if (shadow == nullptr) {
        bool placeholder = account.hash != nullptr && std::strcmp(account.hash, "x") == 0;
        if (!no_such_entry(errno) ||
            (placeholder && geteuid() != 0 &&
             faccessat(AT_FDCWD, SHADOW, R_OK, AT_EACCESS) != 0 && errno != ENOENT))
            syslog(LOG_ERR, "[%s][%s] cannot read the shadow entry: %m", settings.remote_host,
                   settings.user);
        endspent();
        return;
    }
    // On a shadow system the passwd field is only a placeholder.
    forget_hash(account);
    if (shadow->sp_pwdp != nullptr)
        account.hash = strdup(shadow->sp_pwdp);
    account.last_change = shadow->sp_lstchg;
    account.max_age = shadow->sp_max;
    account.inactive = shadow->sp_inact;
    account.expire = shadow->sp_expire;
    endspent();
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
    if (account.found)
        read_shadow(name, account);
    return account;
}

using CryptFunction = char* (*)(const char*, const char*, crypt_data*);
using GensaltFunction = char* (*)(const char*, unsigned long, const char*, int, char*, int);

struct Libcrypt {
    CryptFunction crypt = nullptr;
    GensaltFunction gensalt = nullptr;
};

// libcrypt is loaded when a password is first checked rather than at start: a
// pre-authenticated session never needs it, and loading a second library costs more than
// a tenth of such a session's start-up. A library that cannot be loaded gives no result,
// which fails the login like a wrong password; the log says why.
const Libcrypt* find_libcrypt() {
    static Libcrypt library;
    if (library.crypt == nullptr) {
        void* handle = dlopen(ZODERAZA_LIBCRYPT, RTLD_NOW | RTLD_LOCAL);
        void* crypt = handle != nullptr ? dlsym(handle, "crypt_r") : nullptr;
        void* gensalt = crypt != nullptr ? dlsym(handle, "crypt_gensalt_rn") : nullptr;
        if (gensalt == nullptr) {
            syslog(LOG_ERR, "[%s][%s] unable to load " ZODERAZA_LIBCRYPT ": %s",
                   settings.remote_host, settings.user, dlerror());
            return nullptr;
        }
        library.crypt = reinterpret_cast<CryptFunction>(crypt);
        library.gensalt = reinterpret_cast<GensaltFunction>(gensalt);
    }
    return &library;
}

// A hash that is missing, empty or locked ("!", "*") never matches any password.
bool usable(const char* hash) {
    return hash != nullptr && hash[0] != '\0' && hash[0] != '!' && hash[0] != '*';
}

// Tests the password against the stored hash. Without a usable one (no account, a locked
// hash, a setting libcrypt refuses) the password is hashed all the same, under the
// library's default method and cost, which passwd, chpasswd and useradd use too: the
// refusal then takes as long as a wrong password and tells no one the account is missing.
bool password_matches(const char* password, const char* hash) {
    const Libcrypt* library = find_libcrypt();
    if (library == nullptr)
        return false;
    static crypt_data work;
    bool matches = false;
    const char* result = usable(hash) ? library->crypt(password, hash, &work) : nullptr;
    if (result != nullptr && result[0] != '*') {
        matches = std::strcmp(result, hash) == 0;
    } else {
        // Any salt will do: the result is thrown away.
        static constexpr char SALT_BYTES[16] = "quarvel-nobody";
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        if (library->gensalt(nullptr, 0, SALT_BYTES, sizeof SALT_BYTES, setting,
                             sizeof setting) != nullptr)
            (void)library->crypt(password, setting, &work);
    }
    explicit_bzero(&work, sizeof work);
    return matches;
}

// Why an account whose password was right may not log in, as a log format, or nullptr.
// The ageing rules are shadow(5)'s; a last change of 0 (a change forced at the next
// login) does not count as inactive, since POP3 offers no way to change a password.
const char* refusal(const Account& account) {
    if (account.uid == 0)
        return "[%s][%s] login as uid 0 refused";
    long today = std::time(nullptr) / SECONDS_PER_DAY;
    if (account.expire >= 0 && today >= account.expire)
        return "[%s][%s] account expired";
    if (account.last_change > 0 && account.max_age >= 0 && account.inactive >= 0 &&
        today > account.last_change + account.max_age + account.inactive)
        return "[%s][%s] password inactive";
    return nullptr;
}

[[noreturn]] void fail_login(const char* log_format) {
    syslog(LOG_INFO, log_format, settings.remote_host, settings.user);
    channel::send_reply("-ERR login incorrect");
    clear_line_buffer();
    std::exit(0);
}

}  // namespace

Charge cmd_user(const CommandLine& line, ProtocolState&) {
    std::string_view argument = line.argument;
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

Charge cmd_pass(const CommandLine& line, ProtocolState& state) {
    std::string_view argument = line.argument;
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

    // Every refusal comes after the one crypt, so none is quicker than a wrong password.
    Account account = look_up(settings.user);
    bool matches = password_matches(password, account.hash);
    forget_hash(account);
    if (!account.found)
        fail_login("[%s] user unknown: [%s]");
    if (!matches)
        fail_login("[%s] login incorrect for [%s]");
    if (const char* why = refusal(account))
        fail_login(why);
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
