// The unit tests' malloc, realloc and renameat2, which fail on request; link, counted; and
// clock_nanosleep, which does not wait.
#include "interposers.h"

#include <cerrno>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace unit {

std::atomic<std::size_t> failing_size{0};
std::atomic<int> failing_skips{0};
std::atomic<std::size_t> failing_above{0};
std::atomic<std::size_t> recorded_size{0};
void* recorded_blocks[RECORDED_BLOCKS];
std::atomic<int> recorded_count{0};
int renameat2_error = 0;
int renameat2_calls = 0;
int link_calls = 0;

}  // namespace unit

namespace {

[[maybe_unused]] bool fails(std::size_t bytes) {
    std::size_t above = unit::failing_above.load(std::memory_order_relaxed);
    if (above != 0 && bytes > above) {
        errno = ENOMEM;
        return true;
    }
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
    if (fails(bytes))
        return nullptr;
    void* block = __libc_malloc(bytes);
    if (block != nullptr && bytes == unit::recorded_size.load(std::memory_order_relaxed)) {
        int n = unit::recorded_count.fetch_add(1, std::memory_order_relaxed);
        if (n < unit::RECORDED_BLOCKS)
            unit::recorded_blocks[n] = block;
    }
    return block;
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

// The refused-login delay is not waited out in the unit tests.
extern "C" int clock_nanosleep(clockid_t, int, const timespec*, timespec*) noexcept {
    return 0;
}
