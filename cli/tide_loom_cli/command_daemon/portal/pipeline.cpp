// The locked open pipeline: the request parsed, the browser's lifecycle lock held, the reuse
// decision, the session registry's marks around the session server's open, the status probe;
// a timing record after every step, and the lock released on every way out.
#include "open_attempt.hpp"

namespace portal {
namespace {

// Raised by prepare when the request's globals give no session name, before any parsing, proxy
// push or lock.
constexpr const char* kMissingSession =
    "--session <name> is required. Specify a session name to identify this browser session.";

// Session name, parameters, proxy push and browser key, then the lifecycle lock.
loom::Coro prepare(Attempt f) {
    const loom::Scope& g = f->g;
    loom::Local parse_start = now(g);
    // `_target_session` turns a missing, None or empty session into "", so this one falsy test
    // covers all three.
    f->session_name = g["_target_session"](f->params);
    if (!loom::truthy(f->session_name)) {
        loom::raise(g["CLIMissingSessionOptionError"](kMissingSession));
    }
    // The parse opens the registry and may read files, so it runs through asyncio.to_thread and
    // the loop stays free. Its errors leave prepare before any lock is taken.
    f->open_params = co_await loom::call_method(g["asyncio"], "to_thread", g["_open_params"],
                                                f->params, "session_name"_a = f->session_name);
    g["_log_perf"]("open_params", parse_start, "session_name"_a = f->session_name,
                   "browser_id"_a = f->open_params.attr("browser_id"),
                   "browser_type"_a = f->open_params.attr("browser_type"));

    loom::Local proxy_start = now(g);
    // The proxy push runs before the browser key and the lock, so its wait on the server holds
    // back no other open of the same browser.
    co_await loom::call(g["_sync_stealth_proxy_if_needed"], f->open_params);
    g["_log_perf"]("sync_stealth_proxy_if_needed", proxy_start, "session_name"_a = f->session_name,
                   "browser_id"_a = f->open_params.attr("browser_id"));

    loom::Local browser_key_start = now(g);
    // The key is built from the parsed parameters and the session name, and the lifecycle lock
    // below is taken on it.
    f->browser_key = g["_browser_key"](f->open_params, "session_name"_a = f->session_name);
    g["_log_perf"]("browser_key", browser_key_start, "session_name"_a = f->session_name,
                   "browser_key"_a = f->browser_key);

    // Only the start time is kept here; its timing record is written inside run_locked_steps.
    f->lock_start = now(g);
    // Taking the lock is prepare's last step, so a failure earlier in prepare never leaves a lock
    // held. Once it is assigned, run_pass must release it.
    f->browser_lock = co_await loom::call(g["_acquire_browser_lifecycle_lock"], f->browser_key);
    co_return py::none();
}

// This must run before mark_open_pending and send_open: a forced "fresh" policy replaces
// f->open_params with a copy, and only the later steps see the new value.
void check_reuse_policy(const Attempt& f) {
    const loom::Scope& g = f->g;
    py::object reuse_policy_start = now(g);
    py::object forced = g["_should_force_fresh_browser_reuse_policy"](
        "browser_key"_a = f->browser_key, "open_params"_a = f->open_params);
    if (loom::truthy(forced)) {
        f->open_params = f->open_params.attr("model_copy")(
            "update"_a = py::dict("browser_reuse_policy"_a = "fresh"));
    }
    g["_log_perf"]("reuse_policy_check", reuse_policy_start, "session_name"_a = f->session_name,
                   "browser_key"_a = f->browser_key,
                   "reuse_policy"_a = f->open_params.attr("browser_reuse_policy"));
}

// The proxy binding as the session registry records it.
py::dict proxy_fields(const py::object& open_params) {
    // dynamic_proxy is recorded as proxy_region and custom_proxy as proxy_url. Both marks use
    // this, so the pending and running records carry the same binding.
    return py::dict("proxy_type"_a = open_params.attr("proxy_type"),
                    "proxy_region"_a = open_params.attr("dynamic_proxy"),
                    "proxy_url"_a = open_params.attr("custom_proxy"),
                    "static_proxy_id"_a = open_params.attr("static_proxy_id"));
}

void mark_open_pending(const Attempt& f) {
    const loom::Scope& g = f->g;
    py::object open_params = f->open_params;
    py::object registry_start = now(g);
    // The registry is kept on f so that the running mark and record_and_reconcile use this same
    // instance.
    f->registry = g["SessionRegistry"]();
    f->registry.attr("mark_open_pending")(
        "session_name"_a = f->session_name, "browser_key"_a = f->browser_key,
        "browser_type"_a = open_params.attr("browser_type"),
        "browser_id"_a = open_params.attr("browser_id"), "url"_a = open_params.attr("url"),
        **proxy_fields(open_params));
    // Set only after the registry call returns, so a mark that raises leaves nothing for the
    // interruption handler to abandon.
    f->pending_mark = true;
    g["_log_perf"]("mark_open_pending", registry_start, "session_name"_a = f->session_name,
                   "browser_key"_a = f->browser_key);
}

loom::Coro send_open(Attempt f, py::object spec) {
    const loom::Scope& g = f->g;
    loom::Local ipc_start = now(g);
    loom::Local<py::dict> keywords;
    keywords["session_name"] = f->session_name;
    keywords["browser_key"] = f->browser_key;
    // The server gets a plain dict dump of the parameters, including any forced "fresh" reuse
    // policy.
    keywords["params"] = f->open_params.attr("model_dump")();
    keywords["intent"] = g["_intent"](f->params);
    keywords["meta"] = py::dict("auto_dialog"_a = f->open_params.attr("auto_dialog"));
    keywords["timeout"] = spec.attr("timeout");
    keywords["request_env"] = g["_server_env"](f->params);
    loom::Local sending = g["_send_open_ipc"](**keywords);
    // The flag is true only while the IPC is awaited. If the await raises, it stays true.
    f->in_session_server = true;
    py::object resp = co_await sending;
    f->in_session_server = false;
    g["_log_perf"]("send_open_ipc", ipc_start, "session_name"_a = f->session_name,
                   "browser_key"_a = f->browser_key, "ok"_a = g.attr_or(resp, "ok", py::none()));
    co_return resp;
}

py::object normalize(const Attempt& f, const py::object& resp, const py::object& spec) {
    const loom::Scope& g = f->g;
    py::object normalize_start = now(g);
    // The result may be an ErrorResponse rather than the spec's response model; run_locked_steps
    // branches on which one it is.
    py::object result = g["_normalize_ipc_response"](
        resp, "action_str"_a = g["Action"].attr("OPEN").attr("value"),
        "session"_a = f->session_name, "response_model"_a = spec.attr("response"),
        "output_format"_a = g["_output_format"](f->params));
    g["_log_perf"]("normalize_open_response", normalize_start, "session_name"_a = f->session_name,
                   "result_type"_a = type_name(g, result));
    return result;
}

void mark_open_running(const Attempt& f, const py::object& result, const py::object& status) {
    const loom::Scope& g = f->g;
    py::object open_params = f->open_params;
    py::object mark_running_start = now(g);
    f->registry.attr("mark_open_running")("result"_a = result, "browser_key"_a = f->browser_key,
                                          "browser_id"_a = open_params.attr("browser_id"),
                                          "status"_a = status, **proxy_fields(open_params));
    f->pending_mark = false;
    g["_log_perf"]("mark_open_running", mark_running_start, "session_name"_a = f->session_name,
                   "browser_key"_a = f->browser_key);
}

// The steps run while the lifecycle lock is held.
loom::Coro run_locked_steps(Attempt f) {
    const loom::Scope& g = f->g;
    // Written under the release guard: a failing record must not keep the lock.
    g["_log_perf"]("acquire_browser_lifecycle_lock", f->lock_start,
                   "session_name"_a = f->session_name, "browser_key"_a = f->browser_key);
    check_reuse_policy(f);
    mark_open_pending(f);
    loom::Local spec = g["ACTION_SPECS"][g["Action"].attr("OPEN")];
    loom::Local resp = co_await send_open(f, spec);
    loom::Local result = normalize(f, resp, spec);

    // The pending flag is cleared before reconciling, so an interruption during
    // record_and_reconcile does not also call abandon_cancelled_open. The error comes back as a
    // value, so run_pass releases the lock on its normal path.
    if (loom::truthy(g["isinstance"](result, g["ErrorResponse"]))) {
        f->pending_mark = false;
        loom::Local error = result.attr("error");
        co_await record_and_reconcile(f, f->registry, f->browser_key, error);
        co_return result;
    }

    loom::Local status_start = now(g);
    // Status may be None; it goes to mark_open_running as is.
    py::object status =
        co_await loom::call(g["_open_status_if_available"], "browser_key"_a = f->browser_key,
                            "session_name"_a = f->session_name);
    g["_log_perf"]("open_status_if_available", status_start, "session_name"_a = f->session_name,
                   "browser_key"_a = f->browser_key, "has_status"_a = !status.is_none());

    // If the running mark raises, pending_mark stays true, because the flag is cleared only after
    // the registry call.
    mark_open_running(f, result, status);
    // total_start is set in open_browser_locked, so this record also spans parsing, the proxy
    // push, the key and the lock wait.
    g["_log_perf"]("open_browser_locked", f->total_start, "session_name"_a = f->session_name,
                   "browser_key"_a = f->browser_key, "result_type"_a = type_name(g, result));
    co_return result;
}

void release(const Attempt& f) {
    const loom::Scope& g = f->g;
    py::object release_start = now(g);
    g["_release_browser_lifecycle_lock"](f->browser_lock);
    g["_log_perf"]("release_browser_lifecycle_lock", release_start,
                   "session_name"_a = f->session_name, "browser_key"_a = f->browser_key);
}

// One pass from the request to its result; the lock, once held, is released on every way out.
loom::Coro run_pass(Attempt f) {
    // prepare runs outside the guard because it takes the lock as its last step; if it fails,
    // there is nothing to release.
    co_await prepare(f);
    loom::Outcome locked = co_await loom::try_await(run_locked_steps(f)).on_interruption([&] {
        // The pending mark is ended first, so a failing release record cannot leave it behind.
        if (f->pending_mark) {
            abandon_cancelled_open(f);
        }
        release(f);
    });
    if (locked.failed()) {
        // A release that fails too is logged: the open's own error is the answer.
        auto handling = locked.handling();
        // Here the release runs inside try_call, so a second failure cannot replace the open's
        // error that is re-raised below.
        loom::Outcome released = loom::try_call([&] { release(f); });
        if (released.failed()) {
            released.log(f->g["logger"].attr("warning"),
                         "Could not release the browser lock of %s after a failed open",
                         f->browser_key);
        }
        locked.reraise();
    }
    // On success the release is unguarded. If it raises, the result is dropped and
    // open_browser_locked maps that error instead.
    release(f);
    co_return locked.value();
}

loom::Coro open_browser_locked(loom::Scope g, py::object params) {
    // The clock starts before the attempt state is made, so the total time covers everything.
    loom::Local total_start = now(g);
    Attempt f = loom::make_state<OpenAttempt>(g, params);
    f->total_start = total_start;
    // Every failure, from parsing to the lock to the IPC, becomes a result through
    // map_open_failure instead of propagating.
    loom::Outcome passed = co_await loom::try_await(run_pass(f));
    if (!passed.failed()) {
        co_return passed.value();
    }
    py::object result = co_await map_open_failure(f, passed.error());
    co_return result;
}
LOOM_DEF("_open_browser_locked", open_browser_locked, .params = {loom::arg("params").ann("dict")},
         .returns = "CliResponse");

}  // namespace
}  // namespace portal
