// The two calls to a session's browser server: the open action, and a route-status probe that
// never starts a server and answers None for every kind of unavailability.
#include "portal.hpp"

namespace portal {
namespace {

// Serves two purposes: it is the probe send's own timeout, and it is the `wait_for` bound over
// connect plus send, so a probe ends after about two seconds.
constexpr double kProbeSeconds = 2.0;

// Ensures the session's server is up with `lock_already_held=True`, then sends the OPEN action and
// returns the response untouched. Each of the two phases is timed and logged through `_log_perf`.
loom::Coro send_open_ipc(loom::Scope g, py::object session_name, py::object browser_key,
                         py::object params, py::object intent, py::object meta, py::object timeout,
                         py::object request_env) {
    loom::Local ensure_start = g["time"].attr("perf_counter")();
    loom::Local client = co_await loom::call(
        g["ensure_browser_server"], browser_key, "session_name"_a = session_name,
        "server_env"_a = request_env, "lock_already_held"_a = true);
    g["_log_perf"]("ensure_browser_server", ensure_start, "session_name"_a = session_name,
                   "browser_key"_a = browser_key);
    loom::Local<py::dict> send_keywords;
    send_keywords["params"] = params;
    send_keywords["intent"] = intent;
    send_keywords["meta"] = meta;
    // A None timeout is left out of the keywords entirely rather than being passed as None.
    if (!timeout.is_none()) {
        send_keywords["timeout"] = timeout;
    }
    loom::Local send_start = g["time"].attr("perf_counter")();
    // The action is sent positionally, as the enum member's value rather than the member itself.
    loom::Local<py::tuple> action = py::make_tuple(g["Action"].attr("OPEN").attr("value"));
    py::object response = co_await loom::call_method(client, "send", *action, **send_keywords);
    // `attr_or` lets a response without an `ok` attribute be logged as None instead of raising.
    g["_log_perf"]("open_ipc_send", send_start, "session_name"_a = session_name,
                   "browser_key"_a = browser_key, "ok"_a = g.attr_or(response, "ok", py::none()));
    co_return response;
}
LOOM_DEF("_send_open_ipc", send_open_ipc,
         .params = {loom::kw("session_name").ann("str"), loom::kw("browser_key").ann("str"),
                    loom::kw("params").ann("dict"), loom::kw("intent").ann("str | None"),
                    loom::kw("meta").ann("dict[str, Any]"), loom::kw("timeout").ann("float | None"),
                    loom::kw("request_env", py::none()).ann("dict[str, str] | None")});

// Connect to a running server only, then ask for its route status.
loom::Coro route_status(loom::Scope g) {
    // Captured slots 0 and 1 are `browser_key` and `session_name`, in the order the closure in
    // `open_status_if_available` lists them.
    loom::Local browser_key = g.captured(0);
    loom::Local session_name = g.captured(1);
    // `connect_only=True` means the probe never starts a server; an absent one shows up as an
    // exception that `means_no_server` classifies.
    loom::Local client =
        co_await loom::call(g["ensure_browser_server"], browser_key,
                            "session_name"_a = session_name, "connect_only"_a = true);
    py::object reply =
        co_await loom::call_method(client, "send", "_route_status", "timeout"_a = kProbeSeconds);
    co_return reply;
}

// These three failures all mean "no server to ask" and become None; any other failure is re-raised
// by the caller.
bool means_no_server(const loom::Scope& g, const loom::Outcome& outcome) {
    return outcome.failed_with(g["SessionNotFoundError"]) || outcome.failed_with(PyExc_OSError) ||
           outcome.failed_with(PyExc_TimeoutError);
}

// A mapping's entries as keywords, as `StatusResult(**data)` takes them.
py::object status_from(const loom::Scope& g, const py::object& reply) {
    py::object status_result = g.import_from("tide_loom_cli.models", "StatusResult");
    py::object data = reply.attr("data");
    // Falsy data, such as None or an empty mapping, becomes an empty dict, so `StatusResult` is
    // built with no keywords.
    if (!loom::truthy(data)) {
        data = py::dict();
    }
    // A non-dict mapping is copied into a dict; anything else raises TypeError, which the caller
    // turns into None.
    if (!loom::is_dict(data)) {
        py::object mapping = g.import_from("collections.abc", "Mapping");
        if (!loom::truthy(g["isinstance"](data, mapping))) {
            loom::raise(g["TypeError"]("status data is not a mapping"));
        }
        data = g["dict"](data);
    }
    return status_result(**py::reinterpret_borrow<py::dict>(data));
}

loom::Coro open_status_if_available(loom::Scope g, py::object browser_key,
                                    py::object session_name) {
    // The connect can hang as well as the reply: the whole probe gets the probe's time.
    loom::Local probe =
        g.closure({.name = "_route_status"}, route_status, {browser_key, session_name});
    // `wait_for` bounds the whole closure, so a hanging connect uses up the same two seconds as a
    // slow reply.
    loom::Outcome replied = co_await loom::try_await(
        [&] { return g["asyncio"].attr("wait_for")(probe(), "timeout"_a = kProbeSeconds); });
    if (replied.failed()) {
        if (means_no_server(g, replied)) {
            co_return py::none();
        }
        replied.reraise();
    }
    py::object reply = replied.value();
    // A reply whose `ok` is falsy answers None, just as a missing server does.
    if (!loom::truthy(reply.attr("ok"))) {
        co_return py::none();
    }
    // Any failure building the status, including the TypeError above or `StatusResult` rejecting
    // the keywords, answers None instead of propagating.
    loom::Outcome status = loom::try_call([&] { return status_from(g, reply); });
    if (status.failed()) {
        co_return py::none();
    }
    co_return status.value();
}
LOOM_DEF("_open_status_if_available", open_status_if_available,
         .params = {loom::kw("browser_key").ann("str"), loom::kw("session_name").ann("str")});

}  // namespace
}  // namespace portal
