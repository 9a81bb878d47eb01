// Undoing a start that failed or was interrupted after its launch: no process of it may be left
// running, and nothing it registered or wrote may describe a browser that is not there. What
// is undone is taken out of the frame at once, so undoing twice is harmless.
#include "start_steps.hpp"

namespace ignite {
namespace {
using namespace pybind11::literals;

// How long an ended process is given to exit after its kill.
constexpr double kKillWaitSeconds = 5.0;

py::object take(py::object& slot) {
    py::object taken = slot;
    slot = py::none();
    return taken;
}

// A process that is gone already, or a wait that ran out, is the expected outcome of an undo:
// neither reaches the log.
bool is_expected_end(const loom::Scope& g, py::error_already_set& e) {
    return e.matches(PyExc_OSError) || e.matches(g["asyncio"].attr("TimeoutError"));
}

void log_undo_failure(const loom::Scope& g, py::error_already_set& e, const char* what,
                      py::handle runtime_browser_id) {
    loom::Handling handling(e);
    g["logger"].attr("warning")("Undoing a failed start: %s failed", what,
                                "extra"_a = py::dict("runtime_browser_id"_a = runtime_browser_id),
                                "exc_info"_a = true);
}

// kill(); true when the process may still need waiting for.
bool kill_process(const loom::Scope& g, py::handle process, py::handle runtime_browser_id) {
    try {
        process.attr("kill")();
        return true;
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            throw;
        }
        if (!is_expected_end(g, e)) {
            log_undo_failure(g, e, "process kill", runtime_browser_id);
        }
    }
    return false;
}

// wait() for at most kKillWaitSeconds.
loom::Coro wait_for_exit(loom::Scope g, py::object process, py::object runtime_browser_id) {
    try {
        py::object waiting =
            g["asyncio"].attr("wait_for")(process.attr("wait")(), "timeout"_a = kKillWaitSeconds);
        py::object exited = co_await waiting;
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            throw;
        }
        if (!is_expected_end(g, e)) {
            log_undo_failure(g, e, "process wait", runtime_browser_id);
        }
    }
    co_return py::none();
}

// kill(), then the wait.
loom::Coro end_process(loom::Scope g, py::object process, py::object runtime_browser_id) {
    if (!kill_process(g, process, runtime_browser_id)) {
        co_return py::none();
    }
    py::object ended = co_await wait_for_exit(g, process, runtime_browser_id);
    co_return ended;
}

loom::Coro close_listener(loom::Scope g, py::object client, py::object runtime_browser_id) {
    try {
        py::object closed = co_await client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            throw;
        }
        log_undo_failure(g, e, "IPC listener close", runtime_browser_id);
    }
    co_return py::none();
}

// What needs no awaiting: the pool registration, the record and the RUNNING entry of this
// start. Only what this start put there is removed.
void undo_registrations(StartFrame& f) {
    py::object self = f.self;
    if (f.pool_registered) {
        f.pool_registered = false;
        try {
            py::object pool = self.attr("_ipc_pool");
            if (pool.attr("get")(f.runtime_browser_id, "browser").is(f.browser_ipc_client)) {
                pool.attr("remove")(f.runtime_browser_id, "browser");
            }
        } catch (py::error_already_set& e) {
            if (!loom::is_exception(e)) {
                throw;
            }
            log_undo_failure(f.g, e, "IPC pool removal", f.runtime_browser_id);
        }
    }
    if (f.record_written) {
        f.record_written = false;
        try {
            py::object runtimes = self.attr("_runtimes");
            py::object entry = runtimes.attr("get")(f.runtime_browser_id);
            if (py::isinstance<py::dict>(entry) &&
                entry.attr("get")("record").is(f.runtime_record)) {
                runtimes.attr("pop")(f.runtime_browser_id, py::none());
            }
            self.attr("_runtime_store").attr("delete")(f.runtime_browser_id);
        } catch (py::error_already_set& e) {
            if (!loom::is_exception(e)) {
                throw;
            }
            log_undo_failure(f.g, e, "runtime record removal", f.runtime_browser_id);
        }
    }
}

// The awaiting part of an undo at cancellation, run as a background task.
loom::Coro finish_undo(loom::Scope g, py::object client, py::object kernel, py::object gateway,
                       py::object runtime_browser_id) {
    if (!client.is_none()) {
        py::object closed = co_await close_listener(g, client, runtime_browser_id);
    }
    for (py::object process : {kernel, gateway}) {
        if (!process.is_none()) {
            py::object exited = co_await wait_for_exit(g, process, runtime_browser_id);
        }
    }
    co_return py::none();
}

}  // namespace

bool has_launched(const StartFrame& f) {
    return !f.gateway_process.is_none() || !f.kernel_process.is_none() ||
           !f.browser_ipc_client.is_none() || f.pool_registered || f.record_written;
}

loom::Coro undo_launch(StartFrame* f) {
    undo_registrations(*f);
    py::object client = take(f->browser_ipc_client);
    if (!client.is_none()) {
        py::object closed = co_await close_listener(f->g, client, f->runtime_browser_id);
    }
    // The browser first: it would otherwise notice its gateway vanish before it is ended.
    py::object kernel = take(f->kernel_process);
    if (!kernel.is_none()) {
        py::object ended = co_await end_process(f->g, kernel, f->runtime_browser_id);
    }
    py::object gateway = take(f->gateway_process);
    if (!gateway.is_none()) {
        py::object ended = co_await end_process(f->g, gateway, f->runtime_browser_id);
    }
    co_return py::none();
}

void undo_launch_at_once(StartFrame& f) {
    const loom::Scope& g = f.g;
    undo_registrations(f);
    py::object client = take(f.browser_ipc_client);
    py::object kernel = take(f.kernel_process);
    py::object gateway = take(f.gateway_process);
    for (py::object* process : {&kernel, &gateway}) {
        if (!process->is_none() && !kill_process(g, *process, f.runtime_browser_id)) {
            *process = py::none();  // nothing to wait for
        }
    }
    if (client.is_none() && kernel.is_none() && gateway.is_none()) {
        return;
    }
    py::object body = finish_undo(g, client, kernel, gateway, f.runtime_browser_id)
                          .into_python("_finish_undo", "_finish_undo");
    try {
        py::object task = g["asyncio"].attr("ensure_future")(body);
        loom::keep_until_done(g["_background_tasks"], task);
    } catch (py::error_already_set& e) {
        if (!loom::is_exception(e)) {
            throw;
        }
        // No loop to run it on (the frame is being closed): the kills above already ended the
        // processes; only the listener's socket is left to its own finaliser.
        body.attr("close")();
        log_undo_failure(g, e, "scheduling the rest of the undo", f.runtime_browser_id);
    }
}

}  // namespace ignite
