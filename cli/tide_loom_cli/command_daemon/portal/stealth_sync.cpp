// The stealth proxy push before an open, and the browser key that names the open's browser.
#include "portal.hpp"

namespace portal {
namespace {

// Registry open, look-up and push in one worker thread: the first-use migration and the push
// each run an event loop of their own, which cannot run on the loop's thread.
// The push reads the API key and the server's address from the process: under the daemon's
// request-environment lock, like the open's parameters.
void push_registry_proxy(loom::Scope g) {
    py::object browser_id = g.captured(0);
    holding_request_env(g, [&] {
        py::object registry = g["_get_registry"]();
        py::object record = registry.attr("get_browser")(browser_id);
        if (!record.is_none()) {
            g["_sync_stealth_proxy_to_server"](record);
        }
    });
}

loom::Coro sync_stealth_proxy_if_needed(loom::Scope g, py::object open_params) {
    if (!is_stealth_value(g, open_params.attr("browser_type"))) {
        co_return py::none();
    }
    loom::Local raw_id = open_params.attr("browser_id");
    loom::Local browser_id = loom::truthy(raw_id) ? py::object(raw_id) : py::str("");
    loom::Local push =
        g.closure({.name = "_push", .returns = "None"}, push_registry_proxy, {browser_id});
    co_await loom::call_method(g["asyncio"], "to_thread", push);
    co_return py::none();
}
LOOM_DEF("_sync_stealth_proxy_if_needed", sync_stealth_proxy_if_needed,
         .params = {loom::arg("open_params").ann("OpenParams")}, .returns = "None");

py::object browser_key(loom::Scope g, py::object open_params, py::object session_name) {
    py::object fields = open_params.attr("model_dump")();
    return g["command_runner"].attr("_browser_key_from_open_params")(
        "browser_type"_a = open_params.attr("browser_type"),
        "browser_id"_a = open_params.attr("browser_id"), "params"_a = fields,
        "session_name"_a = session_name);
}
LOOM_DEF("_browser_key", browser_key,
         .params = {loom::arg("open_params").ann("OpenParams"),
                    loom::kw("session_name").ann("str")},
         .returns = "str");

}  // namespace
}  // namespace portal
