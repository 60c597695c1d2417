/* Test-only preload: every allocation of exactly ZODERAZA_FAILING_MALLOC bytes fails with
 * ENOMEM, so that end-to-end tests see the real binary meet a heap that runs out. Not for
 * a sanitized server, whose runtime owns the heap. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t bytes);

void* malloc(size_t bytes) {
    /* getenv allocates nothing, so it may be asked at every allocation. */
    const char* failing = getenv("ZODERAZA_FAILING_MALLOC");
    if (failing != NULL && bytes != 0 && (size_t)atol(failing) == bytes) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_malloc(bytes);
}
