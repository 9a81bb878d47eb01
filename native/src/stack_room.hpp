// How much of the running thread's C stack is left, for code that recurses through the
// interpreter without its recursion counter (a chain alternating C++ and Python coroutines).
#pragma once

#include <Python.h>

namespace loom::detail {

// True when another level may run here; else false with RecursionError set, well before the
// thread's stack ends (threads made with a small threading.stack_size() included).
bool stack_left() noexcept;

}  // namespace loom::detail
