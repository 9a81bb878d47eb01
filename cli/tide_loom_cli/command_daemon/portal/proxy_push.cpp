// The stealth proxy push before an open, and the browser key that names the open's browser.
// The push reads what it needs (the daemon's API key and server address, and its HTTP client the
// proxy and certificate variables) in the host's view of the daemon's own variables, waiting for
// no forwarded command, and runs on the open's loop. On a host without that view it runs in a
// worker thread with a loop of its own and reads them under the daemon's request-environment
// lock; its request to the server runs without it, so a server that hangs holds back no
// forwarded command.
#include "portal.hpp"

namespace portal {
namespace {

// The request-environment lock, let go once: `hold` is [lock] while it is held, [] after.
void let_go(const py::object& hold) {
    if (loom::truthy(hold)) {
        py::object lock = hold.attr("pop")();
        lock.attr("release")();
    }
}

void let_go_now(loom::Scope g) {
    let_go(g.captured(0));
}

void queue_release(const loom::Scope& g) {
    py::object release =
        g.closure({.name = "_let_go", .returns = "None"}, let_go_now, {g.captured(1)});
    g["asyncio"].attr("get_running_loop")().attr("call_soon")(release);
}

// The update, the lock let go as soon as it waits for the server: the release is queued before
// the update starts, so the loop runs it right after the update's first step (its HTTP client,
// made by then, has read the proxy and certificate variables).
loom::Coro send_update(loom::Scope g) {
    loom::Local update = g.captured(0);
    queue_release(g);
    py::object result = co_await update;
    co_return result;
}

// The update run on this worker thread's own event loop, the lock (when held) let go once the
// update waits for the server.
void push_with(const loom::Scope& g, const py::object& open_params, const py::object& manager_class,
               const py::object& proxy_types, const py::object& hold) {
    py::object update = proxy_update(g, open_params, manager_class, proxy_types);
    if (update.is_none()) {
        return;
    }
    py::object sending = g.closure({.name = "_send"}, send_update, {update, hold});
    py::object result = g["asyncio"].attr("run")(sending());
    warn_if_refused(g, open_params.attr("browser_id"), result);
}

void push_holding(const loom::Scope& g, const py::object& open_params, const py::object& hold) {
    py::object manager_class = g.host_extra("tide_loom_kernel", "BrowserManager");
    py::object proxy_types = g.host_extra("tide_loom_cli.enums", "ProxyType");
    if (manager_class.is_none() || proxy_types.is_none()) {
        // Without them the command side's push, wholly under the lock, with the registry's
        // record; it then makes no request either, taking its manager from the same host.
        py::object raw_id = open_params.attr("browser_id");
        py::object browser_id = loom::truthy(raw_id) ? raw_id : py::object(py::str(""));
        py::object record = g["_get_registry"]().attr("get_browser")(browser_id);
        if (!record.is_none()) {
            g["_sync_stealth_proxy_to_server"](record);
        }
        return;
    }
    // Best effort, as the command side's push: whatever fails is a warning, the open goes on.
    loom::Outcome pushed =
        loom::try_call([&] { push_with(g, open_params, manager_class, proxy_types, hold); });
    if (pushed.failed()) {
        pushed.log(g["logger"].attr("warning"), "Failed to sync stealth proxy before open");
    }
}

// The push in one worker thread: it runs an event loop of its own (so does the command side's
// push, and the registry's first-use migration), which cannot run on the loop's thread.
void push_registry_proxy(loom::Scope g) {
    py::object open_params = g.captured(0);
    py::object reader = daemon_environ_reader(g);
    if (!reader.is_none()) {
        // The daemon's own server address, key, proxies and certificates, read while any
        // forwarded command runs: nothing to hold, nothing to let go.
        loom::with(reader(), [&](py::object) {
            push_holding(g, open_params, py::list());
            return py::none();
        });
        return;
    }
    py::object lock = g["_REQUEST_ENV_LOCK"];
    lock.attr("acquire")();
    py::list hold;
    hold.append(lock);
    loom::try_finally([&] { push_holding(g, open_params, hold); }, [&] { let_go(hold); });
}

loom::Coro sync_stealth_proxy_if_needed(loom::Scope g, py::object open_params) {
    if (!is_stealth_value(g, open_params.attr("browser_type"))) {
        co_return py::none();
    }
    loom::Local daemon_environ = daemon_environ_reader(g);
    loom::Local manager_class = g.host_extra("tide_loom_kernel", "BrowserManager");
    loom::Local proxy_types = g.host_extra("tide_loom_cli.enums", "ProxyType");
    if (!daemon_environ.is_none() && !manager_class.is_none() && !proxy_types.is_none()) {
        co_await push_on_loop(g, open_params, manager_class, proxy_types, daemon_environ);
        co_return py::none();
    }
    loom::Local push =
        g.closure({.name = "_push", .returns = "None"}, push_registry_proxy, {open_params});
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
