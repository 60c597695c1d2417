// The unit tests' malloc, realloc and renameat2, which fail on request, and link.
#include "interposers.h"

#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace unit {

std::atomic<std::size_t> failing_size{0};
std::atomic<int> failing_skips{0};
int renameat2_error = 0;
int renameat2_calls = 0;
int link_calls = 0;

}  // namespace unit

namespace {

[[maybe_unused]] bool fails(std::size_t bytes) {
    if (bytes == 0 || bytes != unit::failing_size.load(std::memory_order_relaxed))
        return false;
    if (unit::failing_skips.load(std::memory_order_relaxed) > 0) {
        unit::failing_skips.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    errno = ENOMEM;
    return true;
}

}  // namespace

#if UNIT_HEAP_FAILURES
extern "C" void* __libc_malloc(std::size_t bytes);
extern "C" void* __libc_realloc(void* block, std::size_t bytes);

extern "C" void* malloc(std::size_t bytes) noexcept {
    return fails(bytes) ? nullptr : __libc_malloc(bytes);
}

extern "C" void* realloc(void* block, std::size_t bytes) noexcept {
    return fails(bytes) ? nullptr : __libc_realloc(block, bytes);
}
#endif

// Stands in for the C library's renameat2 throughout the unit tests.
extern "C" int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
                         unsigned int flags) noexcept {
    unit::renameat2_calls += 1;
    if (unit::renameat2_error != 0) {
        errno = unit::renameat2_error;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
}

// Counted, so that a test sees whether a move ever gave a message a second name.
extern "C" int link(const char* old_path, const char* new_path) noexcept {
    unit::link_calls += 1;
    return static_cast<int>(syscall(SYS_link, old_path, new_path));
}
