// The one retry with a fresh browser after a session communication failure: only for a stealth
// browser not already fresh, and only when the session server no longer answers.
#include "portal.hpp"

namespace portal {
namespace {

py::object retry_request(const loom::Scope& g, const py::object& params) {
    py::dict copy = g["dict"](params);
    copy["browser_reuse_policy"] = "fresh";
    return copy;
}

loom::Coro retry_open_with_fresh(loom::Scope g, py::object params, py::object open_params,
                                 py::object error, py::object browser_key,
                                 py::object session_name) {
    if (open_params.is_none() || !is_stealth_value(g, open_params.attr("browser_type"))) {
        co_return py::none();
    }
    if (py::object(open_params.attr("browser_reuse_policy")).equal(py::str("fresh"))) {
        co_return py::none();
    }
    // Without a key or a name there is no session server to ask: retry straight away.
    if (loom::truthy(browser_key) && loom::truthy(session_name)) {
        py::object status =
            co_await loom::call(g["_open_status_if_available"], "browser_key"_a = browser_key,
                                "session_name"_a = session_name);
        if (!status.is_none()) {
            g["logger"].attr("info")(
                "Skipping fresh browser retry after communication failure because session "
                "server is still reachable",
                "extra"_a = py::dict("browser_id"_a = open_params.attr("browser_id"),
                                     "browser_type"_a = open_params.attr("browser_type"),
                                     "browser_key"_a = browser_key, "session_name"_a = session_name,
                                     "error"_a = error));
            co_return py::none();
        }
    }
    g["logger"].attr("info")(
        "Retrying browser open with fresh browser after session communication failure",
        "extra"_a =
            py::dict("browser_id"_a = open_params.attr("browser_id"),
                     "browser_type"_a = open_params.attr("browser_type"), "error"_a = error));
    py::object result = co_await loom::call(g["_open_browser_locked"], retry_request(g, params));
    co_return result;
}
LOOM_DEF("_retry_open_with_fresh_after_communication_failure", retry_open_with_fresh,
         .params = {loom::kw("params").ann("dict"),
                    loom::kw("open_params").ann("OpenParams | None"), loom::kw("error").ann("str"),
                    loom::kw("browser_key", py::none()).ann("str | None"),
                    loom::kw("session_name", py::str("")).ann("str")},
         .returns = "CliResponse | None");

}  // namespace
}  // namespace portal
