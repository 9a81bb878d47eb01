// The command daemon's handler of `browser open`. Each source file registers its definitions
// beside their implementations; module.cpp places them in the module's order.
#pragma once

#include "loom/loom.hpp"

namespace portal {
namespace py = pybind11;
using namespace pybind11::literals;

// `value == BrowserType.STEALTH.value`, the type read at the moment of use.
bool is_stealth_value(const loom::Scope& g, const py::object& value);

// The open's clock: `time.perf_counter()`.
inline py::object now(const loom::Scope& g) {
    return g["time"].attr("perf_counter")();
}

// The name of a result record's class, as the timing records give it.
inline py::object type_name(const loom::Scope& g, const py::object& result) {
    return g["type"](result).attr("__name__");
}

// The host's `reading_daemon_environ` (a context manager, for `with` and `async with`, under which
// its readers see the daemon's own variables while a forwarded command's are in the process's),
// or None where the host has none: the open's steps that read settings then hold the daemon's
// request-environment lock instead.
py::object daemon_environ_reader(const loom::Scope& g);

// The host's update of the open's browser on the product server (`BrowserManager.update_browser`,
// a coroutine) with the proxy choice the open's parameters carry, made with the settings the API
// key gate returns; None when the choice sends nothing. Raises what the gate raises.
py::object proxy_update(const loom::Scope& g, const py::object& open_params,
                        const py::object& manager_class, const py::object& proxy_types);

// A warning for an update the server refused.
void warn_if_refused(const loom::Scope& g, const py::object& browser_id, const py::object& result);

// The push with our host's manager, on the open's loop, in the host's view of the daemon's own
// variables (`daemon_environ`, see below).
loom::Coro push_on_loop(loom::Scope g, py::object open_params, py::object manager_class,
                        py::object proxy_types, py::object daemon_environ);

// `body()` where it never meets a forwarded command's variables (its client's API key above
// all): in the host's view of the daemon's own, else under `_REQUEST_ENV_LOCK`.
template <class Body>
py::object reading_daemon_settings(const loom::Scope& g, Body&& body) {
    py::object reader = daemon_environ_reader(g);
    py::object context = reader.is_none() ? py::object(g["_REQUEST_ENV_LOCK"]) : reader();
    return loom::with(context, [&](py::object) { return body(); });
}

}  // namespace portal
