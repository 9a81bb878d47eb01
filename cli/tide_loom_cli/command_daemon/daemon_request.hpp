// Reading a daemon request the same way in every module of the command daemon that reads it.
// Header-only: each module compiles its own copy, with its own copy of the toolkit.
#pragma once

#include "loom/loom.hpp"

namespace daemon_request {
namespace py = pybind11;

// The client's parsed parameters: a shallow copy of the request's "command_params", empty when
// that entry is not a dictionary, so a reader can never change the request.
inline py::object command_params(const loom::Scope& g, const py::object& params) {
    py::object value = params.attr("get")("command_params");
    if (loom::is_dict(value)) {
        return g["dict"](value);
    }
    return py::dict();
}

}  // namespace daemon_request
