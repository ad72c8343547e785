// How much C stack the calling thread has left.
#include "runtime/recursion.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quelm::rt {

namespace {

// The lowest address the thread may use before its stack is exhausted, with a
// reserve kept free for what runs after the check: raising the error, the
// interpreter's own frames on the way out, a traceback being printed. Zero
// when the stack bounds are unknown (then only the recursion budgets apply).
std::uintptr_t stack_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (got != 0 || !low || size == 0) return 0;
    std::size_t reserve = std::min<std::size_t>(size / 4, std::size_t{1} << 20);
    return reinterpret_cast<std::uintptr_t>(low) + reserve;
}

}  // namespace

bool stack_nearly_exhausted() {
    thread_local const std::uintptr_t floor = stack_floor();
    char here;
    return reinterpret_cast<std::uintptr_t>(&here) < floor;
}

}  // namespace quelm::rt
