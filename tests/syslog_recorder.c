/* Test-only preload: records openlog, syslog, the writes on descriptor 1 and each sleep
 * on a clock into the file named by ZODERAZA_TEST_LOG, one record a line, so tests see
 * what the server hands to syslog (with %m expanded), how it cuts its output into writes
 * and how long it waits; with ZODERAZA_RECORD_ALARMS set, also every alarm call, so they
 * see how the time-out is set; with ZODERAZA_RECORD_READS set, each read of descriptor 0
 * and when it returned, so they can time what follows from when the server had a line,
 * however late a busy machine let the client's bytes reach it. It also lets nss_wrapper's
 * shadow file answer getspnam_r.
 * ZODERAZA_TEST_READ_FAULT="<errno>:<reads>:<suffix>" makes every read(2) of a file whose
 * path ends in suffix fail with that errno once the first <reads> of them went through,
 * as a network filesystem fails reads of a file removed elsewhere after a lazy open. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <shadow.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;
static int record_alarms = 0;
static int record_reads = 0;
static unsigned int (*real_alarm)(unsigned int);

static int fault_errno = 0;
static long fault_passes = 0;
static const char* fault_suffix = NULL;

__attribute__((constructor)) static void read_fault_settings(void) {
    const char* fault = getenv("ZODERAZA_TEST_READ_FAULT");
    char* rest = NULL;
    if (fault == NULL)
        return;
    fault_errno = (int)strtol(fault, &rest, 10);
    if (*rest == ':')
        fault_passes = strtol(rest + 1, &rest, 10);
    if (*rest == ':')
        fault_suffix = rest + 1;
}

/* Whether descriptor fd is the file that reads should fail on, and none may pass. */
static int read_fails(int fd) {
    char link[64];
    char path[4096];
    ssize_t length;
    size_t suffix;
    if (fault_suffix == NULL)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    length = readlink(link, path, sizeof path - 1);
    suffix = strlen(fault_suffix);
    if (length < 0 || (size_t)length < suffix ||
        memcmp(path + length - suffix, fault_suffix, suffix) != 0)
        return 0;
    if (fault_passes > 0) {
        --fault_passes;
        return 0;
    }
    return 1;
}

static void record(const char* kind, const char* fields);

/* "read <bytes returned>|<CLOCK_MONOTONIC seconds>.<nanoseconds> as it returned". */
ssize_t read(int fd, void* data, size_t length) {
    if (read_fails(fd)) {
        errno = fault_errno;
        return -1;
    }
    ssize_t got = syscall(SYS_read, fd, data, length);
    if (fd == 0 && record_reads) {
        int saved = errno;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char fields[96];
        snprintf(fields, sizeof fields, "%zd|%lld.%09ld", got, (long long)now.tv_sec,
                 now.tv_nsec);
        record("read", fields);
        errno = saved;
    }
    return got;
}

ssize_t __read_chk(int fd, void* data, size_t length, size_t room) {
    (void)room;
    return read(fd, data, length);
}

/* Opened before main, so the file stays writable after the server changes identity.
 * What alarm needs is found here too, since the server may call it in a signal handler. */
__attribute__((constructor)) static void open_record(void) {
    record_alarms = getenv("ZODERAZA_RECORD_ALARMS") != NULL;
    record_reads = getenv("ZODERAZA_RECORD_READS") != NULL;
    real_alarm = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "alarm");
    const char* path = getenv("ZODERAZA_TEST_LOG");
    if (path != NULL)
        log_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log_fd >= 0 && log_fd < 10) {
        /* Keep clear of the descriptors the server and its tests use. */
        int high = fcntl(log_fd, F_DUPFD_CLOEXEC, 100);
        close(log_fd);
        log_fd = high;
    }
}

static void put_record(const char* text, size_t length) {
    if (log_fd >= 0)
        (void)syscall(SYS_write, log_fd, text, length);
}

/* One line: kind, a space, fields; backslash, CR and LF escaped. */
static void record(const char* kind, const char* fields) {
    char line[8192];
    size_t n = 0;
    for (const char* k = kind; *k && n < sizeof line - 8; ++k)
        line[n++] = *k;
    line[n++] = ' ';
    for (const char* f = fields; *f && n < sizeof line - 8; ++f) {
        if (*f == '\\' || *f == '\r' || *f == '\n') {
            line[n++] = '\\';
            line[n++] = *f == '\\' ? '\\' : *f == '\r' ? 'r' : 'n';
        } else {
            line[n++] = *f;
        }
    }
    line[n++] = '\n';
    put_record(line, n);
}

void openlog(const char* ident, int option, int facility) {
    char fields[512];
    snprintf(fields, sizeof fields, "%s|%d|%d", ident ? ident : "(null)", option, facility);
    record("openlog", fields);
}

void closelog(void) {}

void vsyslog(int priority, const char* format, va_list args) {
    int saved = errno;
    /* Expand %m as syslog(3) does, then format the rest. */
    char expanded[4096];
    size_t n = 0;
    for (const char* p = format; *p && n < sizeof expanded - 256; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            expanded[n++] = '%';
            expanded[n++] = '%';
            ++p;
        } else if (p[0] == '%' && p[1] == 'm') {
            for (const char* e = strerror(saved); *e && n < sizeof expanded - 256; ++e) {
                if (*e == '%')
                    expanded[n++] = '%';
                expanded[n++] = *e;
            }
            ++p;
        } else {
            expanded[n++] = *p;
        }
    }
    expanded[n] = '\0';
    char text[4096];
    vsnprintf(text, sizeof text, expanded, args);
    char fields[4200];
    snprintf(fields, sizeof fields, "%d|%s", priority, text);
    record("syslog", fields);
    errno = saved;
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    (void)flag;
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
    (void)flag;
    vsyslog(priority, format, args);
}

ssize_t write(int fd, const void* data, size_t length) {
    ssize_t written = syscall(SYS_write, fd, data, length);
    if (fd == 1) {
        int saved = errno;
        char fields[64];
        snprintf(fields, sizeof fields, "%zu|%zd", length, written);
        record("write", fields);
        errno = saved;
    }
    return written;
}

/* "alarm <seconds>|<seconds that were left of the alarm before>". */
unsigned int alarm(unsigned int seconds) {
    unsigned int left = real_alarm != NULL ? real_alarm(seconds) : 0;
    if (record_alarms) {
        int saved = errno;
        char fields[64];
        snprintf(fields, sizeof fields, "%u|%u", seconds, left);
        record("alarm", fields);
        errno = saved;
    }
    return left;
}

/* Each sleep on a clock: "sleep FLAGS|CLOCK SECONDS.NANOSECONDS" as asked. The tests'
 * own ZODERAZA_TEST_DELAY changes what follows: "none" returns at once, "interrupt"
 * returns EINTR the first time and at once afterwards, "hold" sleeps a minute longer than
 * asked, so that a test may look at the waiting process. Otherwise it sleeps as asked. */
int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                    struct timespec* remain) {
    static int calls;
    char fields[96];
    snprintf(fields, sizeof fields, "%d|%d %lld.%09ld", flags, (int)clock,
             (long long)request->tv_sec, request->tv_nsec);
    record("sleep", fields);
    const char* mode = getenv("ZODERAZA_TEST_DELAY");
    ++calls;
    if (mode != NULL && strcmp(mode, "none") == 0)
        return 0;
    if (mode != NULL && strcmp(mode, "interrupt") == 0)
        return calls == 1 ? EINTR : 0;
    int (*real)(clockid_t, int, const struct timespec*, struct timespec*) =
        (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(
            RTLD_NEXT, "clock_nanosleep");
    struct timespec asked = *request;
    if (mode != NULL && strcmp(mode, "hold") == 0)
        asked.tv_sec += 60;
    return real(clock, flags, &asked, remain);
}

/* nss_wrapper wraps getspnam but not getspnam_r, which the server calls. Where it serves
 * a shadow file, its entry is copied into the caller's buffer as getspnam_r leaves one;
 * elsewhere the C library answers. */
int getspnam_r(const char* name, struct spwd* entry, char* buffer, size_t size,
               struct spwd** result) {
    bool (*wrapped)(void) = (bool (*)(void))dlsym(RTLD_DEFAULT, "nss_wrapper_shadow_enabled");
    *result = NULL;
    if (wrapped == NULL || !wrapped()) {
        int (*real)(const char*, struct spwd*, char*, size_t, struct spwd**) =
            (int (*)(const char*, struct spwd*, char*, size_t, struct spwd**))dlsym(
                RTLD_NEXT, "getspnam_r");
        return real(name, entry, buffer, size, result);
    }
    errno = 0;
    struct spwd* found = getspnam(name);
    if (found == NULL)
        return errno == ENOENT ? 0 : errno;
    size_t name_length = strlen(found->sp_namp) + 1;
    size_t hash_length = found->sp_pwdp != NULL ? strlen(found->sp_pwdp) + 1 : 0;
    if (name_length + hash_length > size)
        return ERANGE;
    *entry = *found;
    entry->sp_namp = memcpy(buffer, found->sp_namp, name_length);
    entry->sp_pwdp = found->sp_pwdp != NULL
                         ? memcpy(buffer + name_length, found->sp_pwdp, hash_length)
                         : NULL;
    *result = entry;
    return 0;
}

static int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

/* The byte that hex spells at position k (two hex digits a byte). */
static int spelt_byte(const char* hex, size_t k) {
    int high = hex_digit(hex[2 * k]), low = hex_digit(hex[2 * k + 1]);
    return high < 0 || low < 0 ? -1 : high << 4 | low;
}

/* Secrets seldom stay whole in memory (a wipe that falls short leaves all but its start,
 * registers saved on the stack hold 16 or 32 bytes of what they last held), so a text
 * longer than this counts as held when any piece of it of this length is. */
#define SECRET_PIECE 16
#define MAX_SECRETS 32

/* Whether the bytes at candidate (up to last) are the length bytes that hex spells out. */
static bool spelt_at(const char* candidate, const char* last, const char* hex, size_t length) {
    size_t k = 0;
    while (k < length && candidate + k < last && (unsigned char)candidate[k] == spelt_byte(hex, k))
        ++k;
    return k == length;
}

/* How many of the texts that hex[] spells out the writable memory of this process holds,
 * whole or by a piece, in one pass over it. They are compared as they are decoded, so that
 * no copy of them is made here to be found; only which bytes begin a piece is noted. */
static int count_held(char* const* hex, int count) {
    size_t lengths[MAX_SECRETS], pieces[MAX_SECRETS];
    bool found[MAX_SECRETS] = {false};
    bool starts[256] = {false};
    size_t overlap = 0;
    for (int i = 0; i < count; ++i) {
        lengths[i] = strlen(hex[i]) / 2;
        pieces[i] = lengths[i] < SECRET_PIECE ? lengths[i] : SECRET_PIECE;
        for (size_t at = 0; pieces[i] > 0 && at + pieces[i] <= lengths[i]; ++at)
            if (spelt_byte(hex[i], at) >= 0)
                starts[spelt_byte(hex[i], at)] = true;
        if (pieces[i] > overlap)
            overlap = pieces[i];
    }
    FILE* maps = fopen("/proc/self/maps", "r");
    int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    char line[512];
    static char region[1 << 20];
    while (maps != NULL && memory >= 0 && fgets(line, sizeof line, maps) != NULL) {
        unsigned long start = 0, end = 0;
        char permissions[5] = "";
        if (sscanf(line, "%lx-%lx %4s", &start, &end, permissions) != 3 ||
            permissions[0] != 'r' || permissions[1] != 'w' || end - start > (256ul << 20))
            continue;
        /* Reads that overlap by the longest piece, so no match is cut in two. */
        for (unsigned long at = start; at < end; at += sizeof region - overlap) {
            size_t want = end - at < sizeof region ? end - at : sizeof region;
            ssize_t got = pread(memory, region, want, (off_t)at);
            const char* last = region + (got > 0 ? got : 0);
            for (const char* candidate = region; candidate < last; ++candidate) {
                if (!starts[(unsigned char)*candidate])
                    continue;
                for (int i = 0; i < count; ++i)
                    for (size_t from = 0; !found[i] && pieces[i] > 0 &&
                                          from + pieces[i] <= lengths[i]; ++from)
                        found[i] = spelt_at(candidate, last, hex[i] + 2 * from, pieces[i]);
            }
            if (want < sizeof region)
                break;
        }
    }
    if (maps != NULL)
        fclose(maps);
    if (memory >= 0)
        close(memory);
    explicit_bzero(region, sizeof region);
    int held = 0;
    for (int i = 0; i < count; ++i)
        held += found[i];
    return held;
}

/* With ZODERAZA_TEST_SECRETS set (at most 32 texts in hex, separated by commas), the first
 * step of the change of identity records "initgroups 0|<n> of <m> found": how many of the
 * texts lie anywhere in the process's memory at that moment, whole or by a piece. */
int initgroups(const char* user, gid_t group) {
    const char* secrets = getenv("ZODERAZA_TEST_SECRETS");
    if (secrets != NULL) {
        char list[4096];
        snprintf(list, sizeof list, "%s", secrets);
        char* hex[MAX_SECRETS];
        int all = 0;
        for (char* text = strtok(list, ","); text != NULL && all < MAX_SECRETS;
             text = strtok(NULL, ","))
            hex[all++] = text;
        char fields[64];
        snprintf(fields, sizeof fields, "0|%d of %d found", count_held(hex, all), all);
        record("initgroups", fields);
    }
    int (*real)(const char*, gid_t) = (int (*)(const char*, gid_t))dlsym(RTLD_NEXT, "initgroups");
    return real(user, group);
}
