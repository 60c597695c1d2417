// USER, PASS and the change of identity.
// The password, the stored hash and the account entries are never logged or sent, and
// are wiped once compared; every refused PASS answers at the same time after its line.
#include "session/login.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <shadow.h>
#include <syslog.h>
#include <unistd.h>

#include "channel/line_buffer.h"
#include "channel/reply.h"
#include "escape.h"
#include "maildir/scan.h"
#include "settings.h"

namespace session {

namespace {

inline constexpr long SECONDS_PER_DAY = 86400;

// How long after its line every refused PASS is answered. Mail servers answer a failed
// login after a pause of about a second: longer than any hash a site would choose for
// logins takes (yescrypt at libcrypt's default cost about 25 ms, bcrypt at cost 12 about
// 250 ms), so that a missing account, a locked one and a wrong password of any method all
// answer at the same moment, and short enough that someone who mistyped hardly waits. A
// hash that takes longer than this still shows. A successful login does not wait.
inline constexpr std::time_t REFUSED_LOGIN_DELAY = 1;

// Room for one passwd or shadow entry: a yescrypt line is under 150 bytes.
inline constexpr std::size_t ENTRY_BUFFER_SIZE = 4096;

// The stack below look_up_and_check's frame that the lookup and the check may have used:
// the account lookup (with the C library's modules), the loading of libcrypt and crypt_r
// reach at most about 6 KiB below it, yescrypt's crypt_r itself under 3 KiB. It lies
// within the 128 KiB of stack that the kernel maps below a new process's arguments, so
// clearing it never has to grow the stack.
inline constexpr std::size_t CHECK_STACK_SPAN = 64 * 1024;

// What freed memory is filled with while PASS reads the account files, so that no freed
// stdio buffer keeps them (glibc's M_PERTURB).
inline constexpr int FREED_MEMORY_FILL = 0x5a;

// The login's own state: the name as the client sent it, which the account database is
// asked for (settings.user, which the log shows, may be an escaped copy), and the buffers
// that the database fills, which PASS wipes after the comparison.
struct LoginState {
    const char* name = nullptr;
    std::array<char, ENTRY_BUFFER_SIZE> passwd_entry{};
    std::array<char, ENTRY_BUFFER_SIZE> shadow_entry{};
};

constinit LoginState login_state{};

// What PASS needs of an account. The hash lies in one of login_state's buffers.
struct Account {
    bool found = false;
    bool shadow_unreadable = false;  // the server's own failure, already logged
    const char* hash = nullptr;      // from the shadow entry when there is one, else passwd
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

void forget_entries(Account& account) {
    account.hash = nullptr;
    explicit_bzero(login_state.passwd_entry.data(), login_state.passwd_entry.size());
    explicit_bzero(login_state.shadow_entry.data(), login_state.shadow_entry.size());
}

// Zeros the span of dead stack below the caller's frame, where libcrypt's hashing and the
// account lookup leave runs of the stored hash and the password (MD5's leaves 16 bytes of
// the password) that no wipe of their buffers reaches; then the vector registers, where
// the C library's string functions leave up to 32 bytes of the account files and which
// whatever saves them next (the first call through a lazily bound symbol does) would put
// on the stack again. Not inlined, so that its frame lies below the caller's; the asm
// makes the zeroed array count as read, so that the wipe is never dropped.
[[gnu::noinline]] void clear_stack_below() {
    std::array<char, CHECK_STACK_SPAN> span;
    explicit_bzero(span.data(), span.size());
    asm volatile("" : : "r"(span.data()) : "memory");
#if defined(__x86_64__)
    // All of them are the caller's to save, so none holds anything of the caller's here.
    if (__builtin_cpu_supports("avx"))
        asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
                     "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
                     "xmm15");
    else
        asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\t"
                     "pxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
                     "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                     "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
                     "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\t"
                     "pxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                     "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
                     "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
                     ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                     "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    // The sixteen more of AVX-512, which the C library's string functions use there and
    // vzeroall leaves. Named as clobbers only where the compiler may use them itself.
    if (__builtin_cpu_supports("avx512f"))
        asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                     "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                     "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                     "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                     "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                     "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                     "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                     "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
                     :::
#if defined(__AVX512F__)
                     "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
                     "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31"
#endif
        );
#endif
}

// getspnam_r's result for a name without an entry, as getpwnam(3) lists them.
bool no_such_entry(int error) {
    return error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM;
}

// An unreadable shadow database would look like a wrong password; the log says why. A
// chain of databases ("files systemd") reports the shadow file it could not read as no
// entry, so a server that is not root and found only the placeholder "x" tries the file.
void read_shadow(const char* name, Account& account) {
    spwd entry{};
    spwd* shadow = nullptr;
    int error = getspnam_r(name, &entry, login_state.shadow_entry.data(),
                           login_state.shadow_entry.size(), &shadow);
    if (shadow == nullptr) {
        bool placeholder = account.hash != nullptr && std::strcmp(account.hash, "x") == 0;
        errno = error;
        if (!no_such_entry(error) ||
            (placeholder && geteuid() != 0 &&
             faccessat(AT_FDCWD, SHADOW, R_OK, AT_EACCESS) != 0 && errno != ENOENT)) {
            syslog(LOG_ERR, "[%s][%s] cannot read the shadow entry: %m", settings.remote_host,
                   settings.user);
            account.shadow_unreadable = true;
        }
        endspent();
        return;
    }
    // On a shadow system the passwd field is only a placeholder.
    account.hash = shadow->sp_pwdp;
    account.last_change = shadow->sp_lstchg;
    account.max_age = shadow->sp_max;
    account.inactive = shadow->sp_inact;
    account.expire = shadow->sp_expire;
    endspent();
}

Account look_up(const char* name) {
    Account account;
    passwd entry{};
    passwd* found = nullptr;
    (void)getpwnam_r(name, &entry, login_state.passwd_entry.data(),
                     login_state.passwd_entry.size(), &found);
    if (found != nullptr) {
        account.found = true;
        account.uid = found->pw_uid;
        account.gid = found->pw_gid;
        account.home = strdup(found->pw_dir != nullptr ? found->pw_dir : "");
        account.hash = found->pw_passwd;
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
// a tenth of such a session's start-up. A library that cannot be loaded fails the login
// like a wrong password; the log says why.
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

// The outcome of testing a password: UNCHECKED is the server's own failure (no libcrypt).
enum class Check { RIGHT, WRONG, UNCHECKED };

// Tests the password against the stored hash. Without a usable one (no account, a locked
// hash, a setting libcrypt refuses) the password is hashed all the same, under the
// library's default method and cost, which passwd, chpasswd and useradd use too: the
// refusal then costs as much as a wrong password, and tells nothing by the CPU it uses.
Check check_password(const char* password, const char* hash) {
    const Libcrypt* library = find_libcrypt();
    if (library == nullptr)
        return Check::UNCHECKED;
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
    return matches ? Check::RIGHT : Check::WRONG;
}

// Looks the account up and tests the password, with freed memory filled meanwhile; then
// wipes the entries, the crypt work area, the LineBuffer that held the password and the
// stack that the two used.
Check look_up_and_check(const char* password, Account& account) {
    mallopt(M_PERTURB, FREED_MEMORY_FILL);
    account = look_up(login_state.name);
    Check check = check_password(password, account.hash);
    mallopt(M_PERTURB, 0);
    forget_entries(account);
    clear_line_buffer();
    clear_stack_below();
    return check;
}

// Why an account whose password was right may not log in, as a log format, or nullptr.
// Root's uid, and root's group as the primary group (it reads files that other users
// cannot), never log in. The ageing rules are shadow(5)'s; a last change of 0 (a change
// forced at the next login) does not count as inactive, since POP3 offers no way to
// change a password.
const char* refusal(const Account& account) {
    if (account.uid == 0)
        return "[%s][%s] login as uid 0 refused";
    if (account.gid == 0)
        return "[%s][%s] login with gid 0 refused";
    long today = std::time(nullptr) / SECONDS_PER_DAY;
    if (account.expire >= 0 && today >= account.expire)
        return "[%s][%s] account expired";
    if (account.last_change > 0 && account.max_age >= 0 && account.inactive >= 0 &&
        today > account.last_change + account.max_age + account.inactive)
        return "[%s][%s] password inactive";
    return nullptr;
}

// Sleeps until REFUSED_LOGIN_DELAY after read_at, on the clock that no one may set; a
// signal that interrupts the sleep does not shorten it.
void wait_out_the_delay(const timespec& read_at) {
    timespec until = read_at;
    until.tv_sec += REFUSED_LOGIN_DELAY;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// log_format: the LOG_INFO line that names the refusal, or nullptr where the cause is the
// server's own and a LOG_ERR line has said so (no line that a ban filter takes for a
// guessed password). The client cannot tell the two apart.
[[noreturn]] void fail_login(const timespec& read_at, const char* log_format) {
    if (log_format != nullptr)
        syslog(LOG_INFO, log_format, settings.remote_host, settings.user);
    wait_out_the_delay(read_at);
    channel::send_reply("-ERR login incorrect");
    clear_line_buffer();  // the reply was formatted where the password lay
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
    const char* shown = name != nullptr ? loggable(name) : nullptr;
    if (shown == nullptr) {
        std::free(name);
        channel::send_reply("-ERR unable to allocate memory");
        return Charge::FREE;
    }
    login_state.name = name;
    settings.user = shown;
    channel::send_reply("+OK");
    return Charge::FREE;
}

Charge cmd_pass(const CommandLine& line, ProtocolState& state) {
    timespec read_at{};
    clock_gettime(CLOCK_MONOTONIC, &read_at);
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
    // Every refusal comes after the one crypt, so none is quicker than a wrong password.
    Account account;
    Check check = look_up_and_check(argument.data(), account);
    if (!account.found)
        fail_login(read_at, "[%s] user unknown: [%s]");
    if (account.shadow_unreadable || check == Check::UNCHECKED)
        fail_login(read_at, nullptr);
    if (check == Check::WRONG)
        fail_login(read_at, "[%s] login incorrect for [%s]");
    if (const char* why = refusal(account))
        fail_login(read_at, why);

    if (initgroups(login_state.name, account.gid) != 0 || setgid(account.gid) != 0 ||
        setuid(account.uid) != 0) {
        syslog(LOG_ERR, "[%s][%s] unable to set privileges: %m", settings.remote_host,
               settings.user);
        channel::send_reply("-ERR unable to setup privileges");
        std::exit(0);
    }
    if (account.home == nullptr || chdir(account.home) != 0) {
        int error = errno;
        const char* home = account.home != nullptr ? loggable(account.home) : "";
        errno = error;
        syslog(LOG_ERR, "unable to access home directory %s: %m", home != nullptr ? home : "");
        channel::send_reply("-ERR unable to access homedir");
        std::exit(0);
    }
    syslog(LOG_INFO, "[%s][%s] logged in", settings.remote_host, settings.user);
    maildir::open_mailbox();
    state = ProtocolState::TRANSACTION;
    return Charge::FREE;
}

}  // namespace session
