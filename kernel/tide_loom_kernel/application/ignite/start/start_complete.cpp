// After the launch: the browser's IPC handshake, its registration and CDP check, the runtime
// record and RUNNING entry, and the successful result.
#include "start/start_steps.hpp"
#include "start/start_waits.hpp"

namespace ignite {
namespace {

// The browser did not complete its handshake. In the order of the IPC time-out: the listener is
// closed, then the browser and then the gateway are ended (killed, each given up to 5 s to
// exit). The pending proxy session stays for the start entry's failure tail to close. `reason`
// says what happened, before the kernel's diagnostics.
loom::Coro ipc_failed(Start f, py::object wait_ipc_start, py::str reason) {
    const loom::Scope& g = f->g;
    loom::Local<py::float_> ipc_timeout(kIpcTimeoutSeconds);
    loom::Local diagnostics = g["kernel_process_diagnostics"](f->kernel_process);
    f->log_step_time("wait_ipc_failed", wait_ipc_start,
                     py::dict("browser_pid"_a = f->browser_pid, "endpoint"_a = f->browser_ipc_name,
                              "diagnostics"_a = diagnostics));
    loom::Local<py::dict> extra = f->ipc_log_context();
    extra["browser_pid"] = f->browser_pid;
    extra["timeout"] = ipc_timeout;
    extra["diagnostics"] = diagnostics;
    g["logger"].attr("warning")("Ignite IPC wait failed", "extra"_a = extra);
    g["_print_debug"](py::str("ignite phase=wait_ipc_timeout browser_id={} endpoint={} "
                              "timeout={} {}")
                          .format(f->browser_id, f->browser_ipc_name, ipc_timeout, diagnostics),
                      "warning"_a = true);
    f->self.attr("_runtimes").attr("pop")(f->runtime_browser_id, py::none());
    loom::Local listener = take_listener(*f);
    co_await loom::call_method(listener, "close");
    co_await f->undo.unwind();
    co_return f->fail("BROWSER_IPC_TIMEOUT", "WAIT_BROWSER_IPC",
                      py::str("{}. {}").format(reason, diagnostics), retry_later());
}

// Why the handshake failed, from the Exception the accept raised.
py::str ipc_failure_reason(const StartState& f, const loom::Outcome& failed) {
    // A TimeoutError is an OSError too.
    if (failed.failed_with(PyExc_OSError) &&
        !failed.failed_with(f.g["asyncio"].attr("TimeoutError"))) {
        return py::str("Browser kernel hung up before its IPC handshake for {} ({})")
            .format(f.browser_id, failed.message());
    }
    return py::str("Browser IPC did not connect for {}").format(f.browser_id);
}

// An awaitable run as a task that never fails: it ends with None when the awaitable succeeded,
// else with the Exception it raised (a cancellation still cancels it).
loom::Coro settle(loom::Scope /*g*/, py::object awaitable) {
    loom::Outcome settled = co_await loom::try_await(awaitable);
    py::object error = settled.failed() ? settled.error() : py::none();
    co_return error;
}

bool is_done(const py::object& task) {
    return loom::truthy(task.attr("done")());
}

bool ended_well(const py::object& task) {
    return is_done(task) && !loom::truthy(task.attr("cancelled")()) &&
           py::object(task.attr("result")()).is_none();
}

// The handshake raced against the kernel's exit, so a kernel that dies is not waited for the
// whole time-out: None when the browser connected, else why it did not. The accept's
// TimeoutError and OSError fail the handshake; any other Exception of it goes on. A kernel
// whose exit cannot be watched (its wait() raised) leaves the handshake to decide alone.
loom::Coro handshake_or_exit(Start f) {
    const loom::Scope& g = f->g;
    loom::Local accepting = loom::spawn(g,
                                        settle(g, f->browser_ipc_client.attr("accept_connection")(
                                                      "timeout"_a = kIpcTimeoutSeconds)),
                                        "_accept_browser_ipc");
    loom::Local exiting;
    loom::on_failure(
        [&] {
            exiting = loom::spawn(g, settle(g, f->kernel_process.attr("wait")()), "_kernel_exit");
        },
        [&] { accepting.attr("cancel")(); });
    loom::Local<py::list> racing;
    racing.append(accepting);
    racing.append(exiting);
    while (!is_done(accepting) && !ended_well(exiting)) {
        if (is_done(exiting)) {
            racing = py::list();
            racing.append(accepting);
        }
        // Closed or cancelled meanwhile: both are cancelled, nothing is awaited.
        (co_await loom::try_await([&] {
             return g["asyncio"].attr("wait")(
                 racing, "return_when"_a = g["asyncio"].attr("FIRST_COMPLETED"));
         }).on_interruption([&] {
            accepting.attr("cancel")();
            exiting.attr("cancel")();
        })).drop("waiting for the browser's IPC connection or its exit");
    }
    // The loser is cancelled (a task that has ended ignores it).
    accepting.attr("cancel")();
    exiting.attr("cancel")();
    if (ended_well(accepting)) {
        co_return py::none();
    }
    if (ended_well(exiting)) {
        co_return py::str("Browser kernel exited before its IPC handshake for {}")
            .format(f->browser_id);
    }
    py::object error = accepting.attr("result")();
    loom::Outcome accepted = loom::try_call([&] { loom::raise(error); });
    accepted.reraise_unless(
        py::make_tuple(g["asyncio"].attr("TimeoutError"), py::handle(PyExc_OSError)));
    co_return ipc_failure_reason(*f, accepted);
}

// Why the connected peer is not the kernel this start launched, or None when it is. Only the
// launched kernel's hello completes this start: another process on its endpoint (the kernel of
// another start that took this start's names from the one profile) would be reported as this
// browser, and ended by the start that launched it. A host whose IPC client cannot name the
// peer's pid leaves the first hello taken as the kernel's.
py::object foreign_peer(const StartState& f) {
    const loom::Scope& g = f.g;
    if (g.attr_or(g["BrowserIpcClient"], "peer_pid", py::none()).is_none()) {
        return py::none();
    }
    py::object peer = g.attr(f.browser_ipc_client, "peer_pid");
    if (!peer.is_none() && peer.equal(f.browser_pid)) {
        return py::none();
    }
    py::str who =
        peer.is_none() ? py::str("a process that named no pid") : py::str("pid {}").format(peer);
    return py::str(
               "Browser IPC handshake for {} came from {}, not from the browser kernel this start "
               "launched (pid {})")
        .format(f.browser_id, who, f.browser_pid);
}

// The handshake: the failure result when the browser did not connect, else None.
loom::Coro wait_for_ipc(Start f) {
    const loom::Scope& g = f->g;
    loom::Local<py::float_> ipc_timeout(kIpcTimeoutSeconds);
    f->trace(py::str("ignite phase=wait_ipc browser_id={} endpoint={} timeout={}")
                 .format(f->browser_id, f->browser_ipc_name, ipc_timeout));
    loom::Local<py::dict> extra = f->ipc_log_context();
    extra["browser_pid"] = f->browser_pid;
    extra["timeout"] = ipc_timeout;
    g["logger"].attr("info")("Ignite waiting for IPC connection", "extra"_a = extra);

    loom::Local wait_ipc_start = f->perf_counter();
    loom::Local not_connected = co_await handshake_or_exit(f);
    if (not_connected.is_none()) {
        not_connected = foreign_peer(*f);
    }
    if (not_connected.is_none()) {
        // The timing record belongs to the handshake: its OSError fails it like the accept's.
        loom::Outcome timed = loom::try_call([&] {
            f->log_step_time("wait_ipc", wait_ipc_start,
                             py::dict("browser_pid"_a = f->browser_pid));
        });
        timed.reraise_unless(
            py::make_tuple(g["asyncio"].attr("TimeoutError"), py::handle(PyExc_OSError)));
        if (timed.failed()) {
            not_connected = py::str("Browser IPC did not connect for {}").format(f->browser_id);
        }
    }
    if (!not_connected.is_none()) {
        py::object failure = co_await ipc_failed(f, wait_ipc_start, not_connected);
        co_return failure;
    }
    co_return py::none();
}

// The port the browser serves DevTools on: with a host whose IPC client reads the port the
// browser names in its hello, that one (else the one it was told to use); without, the one it
// was told to use. None when it was to choose one and named none.
py::object debugging_port(const StartState& f) {
    if (f.peer_names_port) {
        py::object reported = f.browser_ipc_client.attr("peer_devtools_port");
        if (!reported.is_none()) {
            return reported;
        }
    }
    if (f.resolved_debug_port > py::int_(0)) {
        return f.resolved_debug_port;
    }
    return py::none();
}

py::object no_debugging_port(const StartState& f) {
    py::str error = py::str(
                        "the browser's kernel (pid {}) opened no DevTools port; see its log "
                        "and start the browser again")
                        .format(f.browser_pid);
    return f.g["CdpHealthResult"]("healthy"_a = false, "error"_a = error);
}

// The CDP check, told the kernel's pid where the service's check takes it (a host or test may
// put one of the documented form in its place).
py::object check_cdp(const StartState& f) {
    py::object verify = f.self.attr("_verify_cdp_if_needed");
    if (f.g.takes_keyword(verify, "kernel_pid")) {
        return verify(f.runtime_browser_id, f.cdp_port, "kernel_pid"_a = f.browser_pid);
    }
    return verify(f.runtime_browser_id, f.cdp_port);
}

// The connected client joins the pool; the CDP check only informs the result. The check is
// told the kernel's pid: only a port this kernel serves counts as its endpoint.
loom::Coro register_and_check_cdp(Start f) {
    const loom::Scope& g = f->g;
    f->self.attr("_ipc_pool")
        .attr("register")(f->runtime_browser_id, "browser", f->browser_ipc_client);
    f->undo.push(pool_registration(*f), kLeavePool);
    loom::Local<py::dict> extra = f->ipc_log_context();
    extra["browser_pid"] = f->browser_pid;
    g["logger"].attr("info")("Ignite IPC connected", "extra"_a = extra);
    f->cdp_port = debugging_port(*f);
    f->trace(py::str("ignite phase=ipc_connected browser_id={} cdp_port={}")
                 .format(f->browser_id, f->cdp_port));
    loom::Local cdp_verify_start = f->perf_counter();
    if (f->cdp_port.is_none()) {
        f->cdp_result = no_debugging_port(*f);
    } else {
        loom::Local checking = check_cdp(*f);
        f->cdp_result = co_await checking;
    }
    f->log_step_time("cdp_verify", cdp_verify_start,
                     py::dict("cdp_port"_a = f->cdp_port,
                              "healthy"_a = g.attr_or(f->cdp_result, "healthy", py::none())));
    co_return py::none();
}

// The record is on disk before the entry turns RUNNING.
void record_running_browser(StartState& f) {
    py::object running = f.g["BrowserStatus"].attr("RUNNING");
    f.runtime_record = runtime_record(f, running);
    f.self.attr("_runtime_store").attr("write")(f.runtime_record);
    f.undo.push(written_record(f), kForgetRecord);

    // A second dump: the entry must not share its dictionary with the record.
    py::object entry_payload = py::none();
    if (f.needs_gateway) {
        entry_payload = f.gateway_launch_payload.attr("model_dump")();
    }
    py::dict runtime_info;
    runtime_info["state"] = running;
    runtime_info["record"] = f.runtime_record;
    runtime_info["gateway_launch_payload"] = entry_payload;
    runtime_info["proxy_type"] = f.runtime_record.attr("proxy_type");
    runtime_info["proxy_region"] = f.runtime_record.attr("proxy_region");
    runtime_info["static_proxy_id"] = f.runtime_record.attr("static_proxy_id");
    runtime_info["kernel_process"] = f.kernel_process;
    runtime_info["gateway_process"] = f.gateway_process;
    // The server's id of a browser run under a local id: a gateway restart asks the server by it.
    runtime_info["server_browser_id"] = f.browser_id;
    f.self.attr("_runtimes")[f.runtime_browser_id] = runtime_info;
}

// Monitoring, the proxy session handed to the running browser, and the result.
loom::Coro finish(Start f) {
    const loom::Scope& g = f->g;
    loom::Local self = f->self;
    loom::Local on_lost = self.attr("_on_ipc_connection_lost");
    if (!on_lost.is_none()) {
        co_await loom::call_method(f->browser_ipc_client, "start_monitoring", on_lost);
    }
    py::object elapsed_ms =
        loom::to_int((g["time"].attr("time")() - f->start_time) * py::int_(1000));

    py::object cdp_healthy = py::none();
    py::object cdp_error = py::none();
    if (!f->cdp_result.is_none()) {
        cdp_healthy = f->cdp_result.attr("healthy");
        cdp_error = f->cdp_result.attr("error");
    }
    py::object data = g["IgniteData"](
        "browser_id"_a = f->browser_id, "name"_a = f->browser_name,
        "description"_a = f->browser_description, "status"_a = g["BrowserStatus"].attr("RUNNING"),
        "browser_pid"_a = f->browser_pid, "gateway_pid"_a = f->gateway_pid,
        "cdp_port"_a = f->cdp_port, "cdp_healthy"_a = cdp_healthy, "cdp_error"_a = cdp_error,
        "proxy_session_id"_a = f->sc_response.attr("session_id"));
    py::object timestamp_ms = loom::to_int(g["time"].attr("time")() * py::int_(1000));
    py::object meta =
        g["ResultMeta"]("timestamp_ms"_a = timestamp_ms, "duration_ms"_a = elapsed_ms);
    py::object result = g["OperationResult"]("success"_a = true, "data"_a = data, "meta"_a = meta);
    // Only now does the session belong to the running browser: a start that fails while its
    // result is built leaves it to the failure tail to close.
    f->release_pending_session();
    co_return result;
}

}  // namespace

loom::Coro complete_start(Start f) {
    loom::Local failure = co_await wait_for_ipc(f);
    if (!failure.is_none()) {
        co_return failure;
    }
    co_await register_and_check_cdp(f);
    record_running_browser(*f);
    py::object result = co_await finish(f);
    co_return result;
}

}  // namespace ignite
