// What a failed pass of the open pipeline answers: the client's own errors, invalid arguments
// and session communication failures become error results (recorded, then reconciled), the
// last with one fresh retry when the session server itself failed; anything else goes on. A
// recording or reconciliation that fails is logged: it never takes the open's own error's place.
#include "open_attempt.hpp"

namespace portal {
namespace {

constexpr const char* kCommunicationPrefix = "Session communication error: ";
constexpr const char* kCancelledOpen = "The open was cancelled before it finished.";

bool is_instance(const loom::Scope& g, const py::object& error, const py::object& kind) {
    return loom::truthy(g["isinstance"](error, kind));
}

bool is_communication_failure(const loom::Scope& g, const py::object& error) {
    py::tuple kinds = py::make_tuple(g["ConnectionRefusedError"], g["FileNotFoundError"],
                                     g["OSError"], g["TimeoutError"]);
    return is_instance(g, error, kinds);
}

// The key as the reconciliation takes it: the empty string for none.
py::object reconcile_key(const Attempt& f) {
    return loom::truthy(f->browser_key) ? py::object(f->browser_key) : py::str("");
}

py::object error_response(const loom::Scope& g, const py::object& message, const py::object& code) {
    return g["ErrorResponse"]("error"_a = message, "error_code"_a = code,
                              "error_name"_a = g["cli_error_name"](code));
}

// The reconciliation after an abandoned open, on its own task: nobody awaits it, so its
// failure goes to the log. It waits for the session's open lock, which the abandoned open still
// holds, so it runs between opens and never marks a later open of the session failed.
loom::Coro reconcile_abandoned_open(loom::Scope g, py::object session_name,
                                    py::object browser_key) {
    loom::Local session_lock = g["_session_open_lock"](session_name);
    auto reconcile = [&](py::object) -> loom::Coro {
        loom::Outcome reconciled = co_await loom::try_await([&] {
            return g["reconcile_failed_open"]("session_name"_a = session_name,
                                              "browser_key"_a = browser_key);
        });
        if (reconciled.failed()) {
            reconciled.log(g["logger"].attr("warning"),
                           "Could not reconcile session %s after an unfinished browser open",
                           session_name);
        }
        co_return py::none();
    };
    co_await loom::async_with(session_lock, reconcile);
    co_return py::none();
}

// The failed mark now with `reason`, the reconciliation in the background; errors of either
// are logged and dropped.
void abandon_pending_open(const Attempt& f, const py::object& reason) {
    const loom::Scope& g = f->g;
    f->pending_mark = false;
    loom::Outcome recorded = loom::try_call([&] {
        g["_record_open_failed"]("registry"_a = f->registry, "session_name"_a = f->session_name,
                                 "browser_key"_a = f->browser_key, "open_params"_a = f->open_params,
                                 "error"_a = reason);
    });
    if (recorded.failed()) {
        recorded.log(g["logger"].attr("warning"),
                     "Could not mark the unfinished browser open of session %s failed",
                     f->session_name);
    }
    loom::Outcome scheduled = loom::try_call([&] {
        return loom::spawn(g, reconcile_abandoned_open(g, f->session_name, reconcile_key(f)),
                           "_reconcile_abandoned_open");
    });
    if (scheduled.failed()) {
        scheduled.log(g["logger"].attr("warning"),
                      "Could not reconcile session %s after an unfinished browser open",
                      f->session_name);
    }
}

}  // namespace

loom::Coro record_and_reconcile(Attempt f, py::object registry, py::object key,
                                py::object message) {
    const loom::Scope& g = f->g;
    loom::Outcome recorded = loom::try_call([&] {
        g["_record_open_failed"]("registry"_a = registry, "session_name"_a = f->session_name,
                                 "browser_key"_a = f->browser_key, "open_params"_a = f->open_params,
                                 "error"_a = message);
    });
    if (recorded.failed()) {
        recorded.log(g["logger"].attr("warning"),
                     "Could not mark the failed browser open of session %s failed",
                     f->session_name);
    }
    loom::Outcome reconciled = co_await loom::try_await([&] {
        return g["reconcile_failed_open"]("session_name"_a = f->session_name,
                                          "browser_key"_a = key);
    });
    if (reconciled.failed()) {
        reconciled.log(g["logger"].attr("warning"),
                       "Could not reconcile session %s after a failed browser open",
                       f->session_name);
    }
    co_return py::none();
}

void abandon_cancelled_open(const Attempt& f) {
    abandon_pending_open(f, py::str(kCancelledOpen));
}

loom::Coro map_open_failure(Attempt f, py::object error) {
    const loom::Scope& g = f->g;
    if (is_instance(g, error, g["TideLoomCLIError"])) {
        loom::Local message = error.attr("message");
        co_await record_and_reconcile(f, py::none(), reconcile_key(f), message);
        co_return g["ErrorResponse"](
            "error"_a = error.attr("message"), "error_code"_a = error.attr("error_code"),
            "error_name"_a = error.attr("error_name"), "error_data"_a = error.attr("error_data"));
    }
    if (is_instance(g, error, g["ValueError"])) {
        loom::Local code = g["CLIErrorCode"].attr("CLI_INVALID_ARGUMENT");
        loom::Local<py::str> message = loom::to_str(error);
        co_await record_and_reconcile(f, py::none(), reconcile_key(f), message);
        co_return error_response(g, message, code);
    }
    if (!is_communication_failure(g, error)) {
        // Not answered here, yet the session registry must not keep the open pending.
        if (f->pending_mark) {
            abandon_pending_open(f, loom::to_str(error));
        }
        loom::raise(error);
    }
    loom::Local code = g["CLIErrorCode"].attr("SESSION_COMMUNICATION_FAILED");
    loom::Local<py::str> message(py::str(kCommunicationPrefix) + loom::to_str(error));
    co_await record_and_reconcile(f, py::none(), reconcile_key(f), message);
    // A local file or disk error says nothing about the browser: only a failure of the session
    // server is worth a fresh browser.
    if (f->in_session_server) {
        py::object retry = co_await loom::call(
            g["_retry_open_with_fresh_after_communication_failure"], "params"_a = f->params,
            "open_params"_a = f->open_params, "error"_a = message, "browser_key"_a = f->browser_key,
            "session_name"_a = f->session_name);
        if (!retry.is_none()) {
            co_return retry;
        }
    }
    co_return error_response(g, message, code);
}

}  // namespace portal
