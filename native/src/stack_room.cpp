// The C stack's lower end per thread, read once from the thread's attributes.
#include "stack_room.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace loom::detail {
namespace {

// Kept free below the last level: enough for the levels above to unwind, log and report.
constexpr std::size_t min_reserve = 32 * 1024;
constexpr std::size_t max_reserve = 256 * 1024;

// Lowest address a level may start at; 0 until read, 1 when the thread's stack is unknown.
thread_local std::uintptr_t stack_floor [[gnu::tls_model("initial-exec")]] = 0;

std::uintptr_t read_floor() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 1;
    }
    void* low = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (failed != 0 || low == nullptr || size == 0) {
        return 1;
    }
    std::size_t reserve = std::clamp(size / 8, min_reserve, max_reserve);
    return reinterpret_cast<std::uintptr_t>(low) + std::min(reserve, size / 2);
}

}  // namespace

bool stack_left() noexcept {
    std::uintptr_t floor = stack_floor;
    if (floor == 0) {
        floor = stack_floor = read_floor();
    }
    auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here > floor) {
        return true;
    }
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while running a coroutine");
    return false;
}

}  // namespace loom::detail
