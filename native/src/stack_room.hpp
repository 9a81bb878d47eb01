// How much of the running thread's C stack is left, for code that recurses through the
// interpreter without its recursion counter (a chain alternating C++ and Python coroutines).
#pragma once

#include <Python.h>

namespace loom::detail {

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
    StepGuard() noexcept;
    ~StepGuard();
    StepGuard(const StepGuard&) = delete;
    StepGuard& operator=(const StepGuard&) = delete;

    bool entered() const noexcept { return entered_; }

  private:
    PyThreadState* lent_to_ = nullptr;
    bool entered_ = false;
};

}  // namespace loom::detail
