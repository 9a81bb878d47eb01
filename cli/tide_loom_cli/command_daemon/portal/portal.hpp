// The command daemon's handler of `browser open`. Each source file registers its definitions
// beside their implementations; module.cpp places them in the module's order.
#pragma once

#include "loom/loom.hpp"

namespace portal {
namespace py = pybind11;
using namespace pybind11::literals;

// `value == BrowserType.STEALTH.value`, the type read at the moment of use.
bool is_stealth_value(const loom::Scope& g, const py::object& value);

// `from module import name` for a host name beyond the handler's documented calls, looked up
// once per module; None when the host lacks it, and the caller then does what its step does
// without it.
py::object host_extra(const loom::Scope& g, const char* module, const char* name);

// The open's clock: `time.perf_counter()`.
inline py::object now(const loom::Scope& g) {
    return g["time"].attr("perf_counter")();
}

// The name of a result record's class, as the timing records give it.
inline py::object type_name(const loom::Scope& g, const py::object& result) {
    return g["type"](result).attr("__name__");
}

// `with _REQUEST_ENV_LOCK: return body()`: the open's reads of process-wide settings and
// variables never meet a forwarded command's overlay (its client's API key above all).
template <class Body>
py::object holding_request_env(const loom::Scope& g, Body&& body) {
    return loom::with(g["_REQUEST_ENV_LOCK"], [&](py::object) { return body(); });
}

}  // namespace portal
