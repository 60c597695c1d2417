/* Test-only libcrypt.so.1, found before the real one through LD_LIBRARY_PATH: appends the
 * setting of every crypt_r call, one a line, to the file named by ZODERAZA_CRYPT_LOG and
 * hands each call to the real library, so tests see which hashes a login paid for. With
 * ZODERAZA_CRYPT_MS set, each call first takes that many milliseconds more, as a costlier
 * hash would. */
#define _GNU_SOURCE
#include <crypt.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void* real_symbol(const char* name) {
    static void* library;
    if (library == NULL)
        library = dlopen(REAL_LIBCRYPT, RTLD_NOW | RTLD_LOCAL);
    return library != NULL ? dlsym(library, name) : NULL;
}

char* crypt_r(const char* phrase, const char* setting, struct crypt_data* data) {
    const char* path = getenv("ZODERAZA_CRYPT_LOG");
    int fd = path != NULL ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666) : -1;
    if (fd >= 0) {
        (void)!write(fd, setting, strlen(setting));
        (void)!write(fd, "\n", 1);
        close(fd);
    }
    const char* ms = getenv("ZODERAZA_CRYPT_MS");
    if (ms != NULL) {
        long wait = atol(ms);
        struct timespec left = {wait / 1000, (wait % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    char* (*real)(const char*, const char*, struct crypt_data*) = real_symbol("crypt_r");
    return real != NULL ? real(phrase, setting, data) : NULL;
}

char* crypt_gensalt_rn(const char* prefix, unsigned long count, const char* rbytes,
                       int nrbytes, char* output, int output_size) {
    char* (*real)(const char*, unsigned long, const char*, int, char*, int) =
        real_symbol("crypt_gensalt_rn");
    return real != NULL ? real(prefix, count, rbytes, nrbytes, output, output_size) : NULL;
}
