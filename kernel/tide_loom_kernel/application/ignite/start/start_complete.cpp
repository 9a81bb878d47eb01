// After the launch: the browser's IPC handshake, its registration and CDP check, the runtime
// record and RUNNING entry, and the successful result.
#include "start/start_steps.hpp"

namespace ignite {
namespace {

// Fixed, not a setting: a browser that has not connected by then is taken as failed.
constexpr double kIpcTimeoutSeconds = 30.0;

// The browser did not complete its handshake: everything launched is ended (the browser before
// the gateway), as for any failed launch. The pending proxy session stays for the start entry's
// failure tail to close. `reason` says what happened, before the kernel's diagnostics.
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
    co_await f->undo.unwind();
    co_return f->fail("BROWSER_IPC_TIMEOUT", "WAIT_BROWSER_IPC",
                      py::str("{}. {}").format(reason, diagnostics), retry_later());
}

// Why the handshake did not happen, from what the wait raised.
py::str ipc_failure_reason(const StartState& f, const loom::Outcome& failed) {
    py::object exited = f.g.import_from("tide_loom_kernel.infrastructure.ipc.browser_ipc_client",
                                        "IpcPeerExitedError");
    if (failed.failed_with(exited)) {
        return py::str("Browser kernel exited before its IPC handshake for {}")
            .format(f.browser_id);
    }
    // A TimeoutError is an OSError too.
    if (failed.failed_with(PyExc_OSError) &&
        !failed.failed_with(f.g["asyncio"].attr("TimeoutError"))) {
        return py::str("Browser kernel hung up before its IPC handshake for {} ({})")
            .format(f.browser_id, failed.message());
    }
    return py::str("Browser IPC did not connect for {}").format(f.browser_id);
}

// The handshake, given up as soon as the kernel exits: the failure result when the browser did
// not connect, else None.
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
    loom::Outcome accepted = co_await loom::try_await([&] {
        return f->browser_ipc_client.attr("accept_connection_from")(f->kernel_process,
                                                                    "timeout"_a = ipc_timeout);
    });
    accepted.reraise_unless(
        py::make_tuple(g["asyncio"].attr("TimeoutError"), py::handle(PyExc_OSError)));
    if (accepted.failed()) {
        py::object failure =
            co_await ipc_failed(f, wait_ipc_start, ipc_failure_reason(*f, accepted));
        co_return failure;
    }
    f->log_step_time("wait_ipc", wait_ipc_start, py::dict("browser_pid"_a = f->browser_pid));
    co_return py::none();
}

// The port the browser serves DevTools on: the one it named in its hello, else the one it was
// told to use; None when it was to choose one and named none.
py::object debugging_port(const StartState& f) {
    py::object reported = f.browser_ipc_client.attr("peer_devtools_port");
    if (!reported.is_none()) {
        return reported;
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
        loom::Local checking = f->self.attr("_verify_cdp_if_needed")(
            f->runtime_browser_id, f->cdp_port, "kernel_pid"_a = f->browser_pid);
        f->cdp_result = co_await checking;
    }
    f->log_step_time("cdp_verify", cdp_verify_start,
                     py::dict("cdp_port"_a = f->cdp_port,
                              "healthy"_a = g["getattr"](f->cdp_result, "healthy", py::none())));
    co_return py::none();
}

// The record is on disk before the entry turns RUNNING.
void record_running_browser(StartState& f) {
    const loom::Scope& g = f.g;
    py::object payload = py::none();
    py::object gateway_ipc = py::none();
    if (f.needs_gateway) {
        gateway_ipc = f.gateway_ipc_name;
        payload = f.gateway_launch_payload.attr("model_dump")();
    }
    py::object settings = f.proxy_settings;
    py::object running = g["BrowserStatus"].attr("RUNNING");
    f.runtime_record = g["RuntimeRecord"](
        "browser_id"_a = f.runtime_browser_id, "runtime_nonce"_a = f.nonce,
        "launch_generation"_a = f.generation, "browser_name"_a = f.browser_name,
        "browser_description"_a = f.browser_description, "browser_mode"_a = f.browser_mode,
        "browser_pid"_a = f.browser_pid, "gateway_pid"_a = f.gateway_pid,
        "gateway_ipc_endpoint"_a = gateway_ipc, "gateway_launch_payload"_a = payload,
        "proxy_type"_a = settings.attr("proxy_type"),
        "proxy_region"_a = settings.attr("proxy_region"),
        "static_proxy_id"_a = settings.attr("static_proxy_id"),
        "browser_ipc_endpoint"_a = f.browser_ipc_name, "cdp_port"_a = f.cdp_port,
        "kernel_version"_a = f.kernel_version, "relay_version"_a = f.relay_version,
        "relay_download_url"_a = f.sc_response.attr("relay_download_url"), "state"_a = running);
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
