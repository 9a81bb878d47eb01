// The hint attached to `browser update` when a running browser gets another static proxy.
#include "fleet.hpp"

namespace fleet {
namespace {

// Returns the hint text only when the browser's live state reads as RUNNING, and none in every
// other case, including when the state cannot be read at all.
py::object static_proxy_restart_warning(loom::Scope g, py::object browser_id,
                                        py::object browser_name, py::object static_proxy_id) {
    py::object state;
    py::object session_name;
    // The import, the call and the two-way unpack share one guarded call. A failed import, a
    // raising read or a result that is not exactly two values all take the failed branch below,
    // which logs at debug and gives no hint.
    loom::Outcome inspected = loom::try_call([&] {
        py::object live_state =
            g.import_from("tide_loom_cli.browser_liveness", "get_browser_live_state_sync");
        g.import_from("tide_loom_cli.enums", "BrowserState");
        auto [got_state, got_session] = loom::unpack<2>(live_state(browser_id));
        state = got_state;
        session_name = got_session;
    });
    if (inspected.failed()) {
        inspected.log(g["logger"].attr("debug"),
                      "Unable to inspect browser live state for static proxy update: %s",
                      browser_id);
        return py::none();
    }
    py::object running = g.import_from("tide_loom_cli.enums", "BrowserState").attr("RUNNING");
    // Any state other than RUNNING gives no hint, since a browser that is not running picks up the
    // new proxy on its next start.
    if (state.not_equal(running)) {
        return py::none();
    }
    py::str session_part("");
    // A falsy session name (none or empty) leaves the part empty. A name such as work gives ` in
    // session "work"`.
    if (loom::truthy(session_name)) {
        session_part = py::str(" in session \"{}\"").format(session_name);
    }
    return py::str(
               "Browser \"{}\" (id={}) is already running{}. Static proxy {} has been bound, "
               "but it will take effect only after restart. Restart requires human "
               "confirmation. Ask the user to confirm before closing and reopening the "
               "browser.")
        .format(browser_name, browser_id, session_part, static_proxy_id);
}
LOOM_DEF("_static_proxy_restart_warning", static_proxy_restart_warning,
         .params = {loom::arg("browser_id").ann("str"), loom::arg("browser_name").ann("str"),
                    loom::arg("static_proxy_id").ann("int")},
         .returns = "str | None",
         .doc = "Return a restart hint when changing static proxy on a running browser.");

}  // namespace
}  // namespace fleet
