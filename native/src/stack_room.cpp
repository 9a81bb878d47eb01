// Coroutine steps guarded by the C stack left: its lower end per thread, read once (the main
// thread's from where the kernel laid out its stack, any other's from the thread's attributes),
// and the interpreter's C recursion budget lent back while the stack holds it.
#include "stack_room.hpp"

#include "cpython_private.h"

#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace loom::detail {
namespace {

// Kept free below the last level: enough for the levels above to unwind, log and report.
constexpr std::size_t min_reserve = 32 * 1024;
constexpr std::size_t max_reserve = 256 * 1024;

std::uintptr_t floor_of(std::uintptr_t low, std::size_t size) noexcept {
    std::size_t reserve = std::clamp(size / 8, min_reserve, max_reserve);
    return low + std::min(reserve, size / 2);
}

// The main thread's stack ends where the kernel copied the program's file name, the first thing
// it put there (AT_EXECFN), followed by one null pointer; it grows down from there as far as its
// size limit. glibc's thread attributes find that end by reading /proc/self/maps, which costs a
// process with many mapped libraries half a millisecond. 0 when this is not the main thread or
// the limit is unknown or unlimited: then the attributes say.
std::uintptr_t main_thread_floor() noexcept {
    if (getpid() != gettid()) {
        return 0;
    }
    auto file_name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    rlimit limit{};
    if (file_name == nullptr || getrlimit(RLIMIT_STACK, &limit) != 0 ||
        limit.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    auto top =
        reinterpret_cast<std::uintptr_t>(file_name) + std::strlen(file_name) + 1 + sizeof(void*);
    auto size = static_cast<std::size_t>(limit.rlim_cur);
    if (size == 0 || size >= top) {
        return 0;
    }
    return floor_of(top - size, size);
}

std::uintptr_t read_floor() noexcept {
    if (std::uintptr_t floor = main_thread_floor(); floor != 0) {
        return floor;
    }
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
    return floor_of(reinterpret_cast<std::uintptr_t>(low), size);
}

}  // namespace

constinit thread_local std::uintptr_t stack_floor [[gnu::tls_model("initial-exec")]] = stack_unread;
constinit thread_local int steps_running [[gnu::tls_model("initial-exec")]] = 0;

// What the interpreter charges its C recursion budget each time C code enters its eval loop.
constexpr int eval_loop_units = 2;
// The most stack one unit of that budget takes: the largest frames the interpreter recurses
// through (sorted() calling a Python key, three units a level) take about 1.7 KiB a unit.
constexpr std::size_t max_unit_bytes = 2048;

bool StepGuard::room_left(std::uintptr_t here) noexcept {
    std::uintptr_t floor = stack_floor;
    if (floor == stack_unread) {
        floor = stack_floor = read_floor();
    }
    if (here <= floor) {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded while running a coroutine");
        return false;
    }
    return true;
}

// The outermost step re-enters the interpreter once, as the interpreter's own coroutine driven
// from C does: only the levels above it have a re-entry to lend back.
void StepGuard::lend(std::uintptr_t here) noexcept {
    std::uintptr_t floor = stack_floor;
    if (floor == 1) {
        return;  // the stack's end is unknown, the interpreter's count is the only bound
    }
    PyThreadState* thread = PyThreadState_Get();
    auto units_held = static_cast<long long>((here - floor) / max_unit_bytes);
    if (units_held >=
        static_cast<long long>(loom_c_recursion_remaining(thread)) + eval_loop_units) {
        loom_c_recursion_add(thread, eval_loop_units);
        lent_to_ = thread;
    }
}

// Every call the step made has given back what it took: the budget is as lent.
void StepGuard::give_back() noexcept {
    loom_c_recursion_add(lent_to_, -eval_loop_units);
}

}  // namespace loom::detail
