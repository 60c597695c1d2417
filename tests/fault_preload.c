/* Test-only preload: faults of the system beneath the server, on request through the
 * environment, so that end-to-end tests can see how the real binary meets them.
 *   ZODERAZA_SLOW_MS and ZODERAZA_SLOW_CALLS: each call named in the comma-separated list
 *     ("read", "unlink") first waits that many milliseconds, as on a slow disk; reads wait
 *     only when they read a regular file, never the client. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long slow_ms(const char* call) {
    const char* calls = getenv("ZODERAZA_SLOW_CALLS");
    const char* ms = getenv("ZODERAZA_SLOW_MS");
    if (calls == NULL || ms == NULL)
        return 0;
    size_t length = strlen(call);
    for (const char* at = calls; (at = strstr(at, call)) != NULL; at += length) {
        if ((at == calls || at[-1] == ',') && (at[length] == ',' || at[length] == '\0'))
            return atol(ms);
    }
    return 0;
}

/* Waits the whole time, through signals too: a slow disk does not give up early either. */
static void wait_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    int saved = errno;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

static int regular_file(int fd) {
    struct stat status;
    return fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

static void slow_file_read(int fd) {
    long ms = slow_ms("read");
    if (ms > 0 && regular_file(fd))
        wait_ms(ms);
}

ssize_t read(int fd, void* buffer, size_t length) {
    slow_file_read(fd);
    return syscall(SYS_read, fd, buffer, length);
}

size_t fread(void* buffer, size_t size, size_t count, FILE* file) {
    static size_t (*real)(void*, size_t, size_t, FILE*);
    if (real == NULL)
        real = (size_t (*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread");
    slow_file_read(fileno(file));
    return real(buffer, size, count, file);
}

/* stdio.h may make it a macro that reads the buffer inline. */
#undef fread_unlocked
size_t fread_unlocked(void* buffer, size_t size, size_t count, FILE* file) {
    static size_t (*real)(void*, size_t, size_t, FILE*);
    if (real == NULL)
        real = (size_t (*)(void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fread_unlocked");
    slow_file_read(fileno_unlocked(file));
    return real(buffer, size, count, file);
}

int unlink(const char* path) {
    long ms = slow_ms("unlink");
    if (ms > 0)
        wait_ms(ms);
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

int unlinkat(int dir, const char* path, int flags) {
    long ms = slow_ms("unlink");
    if (ms > 0)
        wait_ms(ms);
    return (int)syscall(SYS_unlinkat, dir, path, flags);
}
