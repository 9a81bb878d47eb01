// Code objects naming a place in C++ source, for traceback entries and a frame's f_code.
#pragma once

#include <pybind11/pybind11.h>

namespace loom::detail {

// Makes this module's type of C++ source paths (module exec).
void init_source_path_type(pybind11::module_ m);

// A new code object for `name` at `line` of the C++ source `file`, or nullptr with the Python
// error set. Its co_filename is the path, which tracebacks print and linecache reads by line,
// but which inspect takes for a file without Python source, as an extension module's file.
PyCodeObject* new_source_code(const char* file, const char* name, int line) noexcept;

}  // namespace loom::detail
