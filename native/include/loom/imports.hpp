// `from module import name`, as the interpreter does it: whatever sys.modules holds at that
// moment wins, a missing attribute falls back to the submodule `module.name`, and failure is
// Python's own ImportError ("cannot import name 'a' from 'm' (/path/to/m.py)") with `name` and
// `path` set.
//
//     py::object Phase = loom::import_from("tide_loom_kernel.domain.enums", "Phase");
//
// Inside module code prefer m.import_from / g.import_from, which reuse interned names.
#pragma once

#include <pybind11/pybind11.h>

namespace loom {
namespace py = pybind11;

py::object import_from(py::handle module, py::handle name);
py::object import_from(const char* module, const char* name);

}  // namespace loom
