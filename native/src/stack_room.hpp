// How much of the running thread's C stack is left, for code that recurses through the
// interpreter without its recursion counter (a chain alternating C++ and Python coroutines).
#pragma once

#include <Python.h>

#include <cstdint>

namespace loom::detail {

// Lowest address a step may start at on this thread: stack_unread until read, 1 when the
// thread's stack is unknown.
inline constexpr std::uintptr_t stack_unread = UINTPTR_MAX;
extern constinit thread_local std::uintptr_t stack_floor [[gnu::tls_model("initial-exec")]];
// Steps running on this thread, the outermost included.
extern constinit thread_local int steps_running [[gnu::tls_model("initial-exec")]];

// One coroutine step the interpreter asks for (send, throw, close, next), guarded by the stack
// actually left: entered() is false, with RecursionError set, well before the thread's stack
// ends (threads made with a small threading.stack_size() included).
//
// Such a step re-enters the interpreter to run the Python coroutine it awaits, and the
// interpreter charges each re-entry to its C recursion budget as two units, where a chain of
// Python coroutines charges nothing: a chain alternating Python and toolkit levels would stop at
// half that budget, however large the stack. While the stack left still holds the whole budget
// at the most the interpreter's C frames take per unit, the step lends those units back for its
// duration, so such a chain is bounded by the recursion limit and the real stack, as its Python
// twin is; deeper, the interpreter counts as usual.
class StepGuard {
  public:
    // Inline: every send, throw and close starts with one. The guard's own address stands for
    // where the step runs.
    StepGuard() noexcept {
        auto here = reinterpret_cast<std::uintptr_t>(this);
        if (here <= stack_floor) [[unlikely]] {
            if (!room_left(here)) {
                return;
            }
        }
        entered_ = true;
        if (steps_running++ != 0) [[unlikely]] {
            lend(here);
        }
    }
    ~StepGuard() {
        if (entered_) {
            --steps_running;
        }
        if (lent_to_ != nullptr) [[unlikely]] {
            give_back();
        }
    }
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;

    bool entered() const noexcept { return entered_; }

  private:
    // Reads this thread's floor on its first step; false, with RecursionError, below it.
    [[gnu::noinline]] static bool room_left(std::uintptr_t here) noexcept;
    // A step above the outermost: lends the budget back when the stack left holds it.
    [[gnu::noinline]] void lend(std::uintptr_t here) noexcept;
    [[gnu::noinline]] void give_back() noexcept;

    PyThreadState* lent_to_ = nullptr;
    bool entered_ = false;
};

}  // namespace loom::detail
