// A recursive walk over outside data honours the interpreter's recursion limit, as the same
// walk written in Python would: too deep a structure raises RecursionError, not a crash.
//
//     loom::RecursionGuard guard(" while redacting a log value");
#pragma once

#include <pybind11/pybind11.h>

namespace loom {
namespace py = pybind11;

class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) {
            throw py::error_already_set();
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace loom
