/* The floors the benchmark compares the server with: trivial programs doing only the
 * unavoidable part of its work, started the same way and talking over the same socket.
 *
 *   floor_program hello           writes one line on descriptor 1 and exits
 *   floor_program scan DIR        readdir and stat on DIR/tmp, new and cur, then one line
 *   floor_program replay FILE     writes the recorded writes of FILE, segment by segment:
 *                                 the first at once, each further one after a line read
 *   floor_program replay-held FILE  the same, holding each segment's writes in the kernel
 *                                 (TCP_CORK) from where the server holds them to their end
 *
 * A replay file holds: the segment count (uint32), then for each segment its write count,
 * the index of its first held write (UINT32_MAX: none) and the length of each write
 * (uint32 each), then all the bytes in order.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static int write_all_once(const char* data, size_t length) {
    return write(1, data, length) == (ssize_t)length ? 0 : -1;
}

static int hello(void) {
    static const char line[] = "+OK ready\r\n";
    return write_all_once(line, sizeof line - 1) == 0 ? 0 : 1;
}

/* The same calls, in the same shape, as the server's scan: a path per entry, stat on it. */
static int scan(const char* maildir) {
    static const char* const directories[] = {"tmp", "new", "cur"};
    char path[1024];
    long regular = 0;
    if (chdir(maildir) != 0)
        return 1;
    for (int d = 0; d < 3; ++d) {
        DIR* directory = opendir(directories[d]);
        if (directory == NULL)
            continue;
        struct dirent* entry;
        while ((entry = readdir(directory)) != NULL) {
            if (entry->d_name[0] == '.')
                continue;
            size_t length = strlen(entry->d_name);
            if (length > 1019)
                continue;
            memcpy(path, directories[d], 3);
            path[3] = '/';
            memcpy(path + 4, entry->d_name, length + 1);
            struct stat status;
            if (stat(path, &status) == 0 && S_ISREG(status.st_mode))
                ++regular;
        }
        closedir(directory);
    }
    char line[64];
    int length = snprintf(line, sizeof line, "+OK %ld\r\n", regular);
    return write_all_once(line, (size_t)length) == 0 ? 0 : 1;
}

/* Waits for one request line on descriptor 0; lines already read count first. */
static int await_line(int* pending) {
    char buffer[4096];
    while (*pending == 0) {
        ssize_t got = read(0, buffer, sizeof buffer);
        if (got <= 0)
            return -1;
        for (ssize_t i = 0; i < got; ++i)
            *pending += buffer[i] == '\n';
    }
    --*pending;
    return 0;
}

static void set_cork(int on) {
    (void)setsockopt(1, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

static int replay(const char* file, int held) {
    int fd = open(file, O_RDONLY);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        return 1;
    const char* base = mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED)
        return 1;
    madvise((void*)base, (size_t)status.st_size, MADV_SEQUENTIAL);
    const uint32_t* header = (const uint32_t*)base;
    uint32_t segments = *header++;
    /* The bytes start behind the whole header: walk it once to find its end. */
    const uint32_t* walk = header;
    for (uint32_t s = 0; s < segments; ++s)
        walk += 2 + *walk;
    const char* data = (const char*)walk;
    int pending = 0;
    for (uint32_t s = 0; s < segments; ++s) {
        if (s > 0 && await_line(&pending) != 0)
            return 0;
        uint32_t writes = *header++;
        uint32_t held_from = *header++;
        for (uint32_t w = 0; w < writes; ++w) {
            uint32_t length = *header++;
            if (held && w == held_from)
                set_cork(1);
            if (write_all_once(data, length) != 0)
                return 1;
            data += length;
        }
        if (held && held_from < writes)
            set_cork(0);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "hello") == 0)
        return hello();
    if (argc == 3 && strcmp(argv[1], "scan") == 0)
        return scan(argv[2]);
    if (argc == 3 && strcmp(argv[1], "replay") == 0)
        return replay(argv[2], 0);
    if (argc == 3 && strcmp(argv[1], "replay-held") == 0)
        return replay(argv[2], 1);
    fprintf(stderr, "usage: %s hello | scan DIR | replay FILE | replay-held FILE\n", argv[0]);
    return 2;
}
