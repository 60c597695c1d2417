// Test-only stand-ins for C library calls, linked into the unit tests: they make chosen
// allocations and renames fail, so that the server's answers to those failures can be seen,
// and clock_nanosleep return at once.
#pragma once

#include <atomic>
#include <cstddef>

namespace unit {

// Whether malloc and realloc are interposed. Sanitizer runtimes own the heap themselves,
// so under them they are not, and the tests that need failures skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNIT_HEAP_FAILURES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define UNIT_HEAP_FAILURES 0
#endif
#endif
#ifndef UNIT_HEAP_FAILURES
#define UNIT_HEAP_FAILURES 1
#endif
inline constexpr bool HEAP_FAILURES = UNIT_HEAP_FAILURES;

// An allocation of exactly failing_size bytes (0: none) fails with ENOMEM, once
// failing_skips of them have gone through; every other one goes to the C library.
extern std::atomic<std::size_t> failing_size;
extern std::atomic<int> failing_skips;
// Every allocation of more than failing_above bytes (0: none) fails with ENOMEM.
extern std::atomic<std::size_t> failing_above;

// The blocks that allocations of exactly recorded_size bytes (0: none) returned, in
// order, the first RECORDED_BLOCKS of them; recorded_count counts them all.
inline constexpr int RECORDED_BLOCKS = 256;
extern std::atomic<std::size_t> recorded_size;
extern void* recorded_blocks[RECORDED_BLOCKS];
extern std::atomic<int> recorded_count;

// When not 0, renameat2 fails with this error, as it does where the filesystem (EINVAL)
// or the kernel (ENOSYS) lacks RENAME_NOREPLACE.
extern int renameat2_error;

// How often renameat2 and link have been called.
extern int renameat2_calls;
extern int link_calls;

}  // namespace unit
