#ifndef ORVANTA_TESTS_SUPPORT_ALLOCATION_COUNTING_H
#define ORVANTA_TESTS_SUPPORT_ALLOCATION_COUNTING_H

// Counts heap allocations of the calling thread between start() and stop().
// Eigen allocates through malloc, not operator new, so malloc itself is
// replaced (forwarding to glibc's own). Include in exactly one source file of
// a program.

#include <cstddef>

extern "C" void *__libc_malloc(std::size_t size);
extern "C" void *__libc_calloc(std::size_t count, std::size_t size);
extern "C" void *__libc_realloc(void *pointer, std::size_t size);

namespace allocation_counting {

inline thread_local bool counting = false;
inline thread_local long count = 0;

inline void start() {
    count = 0;
    counting = true;
}

// Allocations since start().
inline long stop() {
    counting = false;
    return count;
}

} // namespace allocation_counting

extern "C" void *malloc(std::size_t size) {
    if (allocation_counting::counting) ++allocation_counting::count;
    return __libc_malloc(size);
}

extern "C" void *calloc(std::size_t count, std::size_t size) {
    if (allocation_counting::counting) ++allocation_counting::count;
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, std::size_t size) {
    if (allocation_counting::counting) ++allocation_counting::count;
    return __libc_realloc(pointer, size);
}

#endif
