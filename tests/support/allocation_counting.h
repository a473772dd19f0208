#ifndef ORVANTA_TESTS_SUPPORT_ALLOCATION_COUNTING_H
#define ORVANTA_TESTS_SUPPORT_ALLOCATION_COUNTING_H

// Counts heap allocations of the calling thread between start() and stop().
// Eigen allocates through malloc, not operator new, so malloc itself is
// replaced (forwarding to glibc's own). Include in exactly one source file of
// a program.
//
// Sanitizers intercept malloc themselves and a second replacement kills the
// program before main, so under any of them nothing is replaced: ENABLED is
// false and stop() returns -1. Tests that check a count skip that check
// (skipUnlessCounting); benchmarks report -1 as "not counted".

#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANTA_ALLOCATION_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORVANTA_ALLOCATION_COUNTING 0
#endif
#endif
#ifndef ORVANTA_ALLOCATION_COUNTING
#define ORVANTA_ALLOCATION_COUNTING 1
#endif

namespace allocation_counting {

constexpr bool ENABLED = ORVANTA_ALLOCATION_COUNTING != 0;
constexpr const char *DISABLED_REASON = "allocation counting is off in a sanitizer build";

inline thread_local bool counting = false;
inline thread_local long count = 0;
// Bytes requested by the counted allocations (a reallocation counts its new
// size), for bounding what reading outside input may allocate.
inline thread_local std::size_t bytes = 0;
// Called for each counted allocation, when set: for attributing allocations
// to the stage that made them. It must not allocate.
inline thread_local void (*observer)() = nullptr;

inline void start() {
    if (!ENABLED) {
        static bool told = false;
        if (!told) std::fprintf(stderr, "%s: allocation counts read -1\n", DISABLED_REASON);
        told = true;
    }
    count = 0;
    bytes = 0;
    counting = true;
}

// Allocations since start(); -1 when counting is off.
inline long stop() {
    counting = false;
    return ENABLED ? count : -1;
}

} // namespace allocation_counting

// In a GoogleTest body: skips the rest of the test when counts cannot be read.
#define ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS()                                                                     \
    do {                                                                                                               \
        if (!allocation_counting::ENABLED) GTEST_SKIP() << allocation_counting::DISABLED_REASON;                       \
    } while (false)

#if ORVANTA_ALLOCATION_COUNTING
extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *pointer, std::size_t size);

extern "C" void *malloc(std::size_t size) {
    if (allocation_counting::counting) {
        ++allocation_counting::count;
        allocation_counting::bytes += size;
        if (allocation_counting::observer) allocation_counting::observer();
    }
    return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
    if (allocation_counting::counting) {
        ++allocation_counting::count;
        allocation_counting::bytes += count * size;
        if (allocation_counting::observer) allocation_counting::observer();
    }
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, std::size_t size) {
    if (allocation_counting::counting) {
        ++allocation_counting::count;
        allocation_counting::bytes += size;
        if (allocation_counting::observer) allocation_counting::observer();
    }
    return __libc_realloc(pointer, size);
}
#endif

#endif
