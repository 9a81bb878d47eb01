// The launch: the gateway (when the start needs one), the browser's profile and start file, its
// IPC listener, and the browser kernel itself. Each is put on the start's clean-up stack as soon
// as it exists.
#include "outside_text.hpp"
#include "processes/process_proof.hpp"
#include "start/start_steps.hpp"

namespace ignite {
namespace {

// The gateway exited within its settle time: its session is closed here, so the start entry's
// failure tail finds none left to close.
loom::Coro gateway_crashed(Start f) {
    const loom::Scope& g = f->g;
    loom::Local process = f->gateway_process;
    g["_print_debug"](py::str("ignite phase=gateway_crashed browser_id={} gateway_pid={} "
                              "exit_code={} {}")
                          .format(f->browser_id, f->gateway_pid, process.attr("returncode"),
                                  g["kernel_process_diagnostics"](process)),
                      "warning"_a = true);
    loom::Local session = f->pending_session();
    co_await loom::call_method(f->self, "_close_session_best_effort", session);
    f->release_pending_session();
    py::str message =
        py::str("Gateway crashed immediately (exit={}). {}")
            .format(process.attr("returncode"), g["kernel_process_diagnostics"](process));
    co_return f->fail("GATEWAY_LAUNCH_FAILED", "LAUNCH_GATEWAY", message, retry_later());
}

// The gateway: the failure result when it did not stay up, else None.
loom::Coro launch_gateway(Start f) {
    const loom::Scope& g = f->g;
    loom::Local self = f->self;
    loom::Local gateway_launch_start = f->perf_counter();
    loom::Local root = self.attr("_paths").attr("root");
    loom::Local log_dir = root / py::str("logs");
    loom::Local launching =
        self.attr("_gateway_launcher")
            .attr("launch")(f->gateway_path, f->sc_response.attr("encrypted_gateway_payload"),
                            "log_dir"_a = log_dir, "log_name"_a = py::str(f->browser_id));
    loom::Local process = co_await launching;
    f->gateway_process = process;
    f->undo.push(launched(*f, process), kEndProcess);
    f->gateway_pid = process.attr("pid");
    f->gateway_started = launch_start_time(g, f->gateway_pid);
    record_launch(*f);

    co_await loom::call_method(g["asyncio"], "sleep", kGatewaySettleSeconds);
    f->log_step_time("gateway_launch", gateway_launch_start,
                     py::dict("gateway_pid"_a = f->gateway_pid,
                              "crashed"_a = py::bool_(!process.attr("returncode").is_none())));
    if (!process.attr("returncode").is_none()) {
        py::object failure = co_await gateway_crashed(f);
        co_return failure;
    }
    if (!f->gateway_launch_payload.is_none()) {
        g["_schedule_gateway_line_selection"](
            f->gateway_launch_payload, "browser_id"_a = f->browser_id,
            "runtime_browser_id"_a = f->runtime_browser_id,
            "check_line_url"_a = f->kwargs.attr("get")("check_line_url"));
    }
    co_return py::none();
}

py::object initjson_size(const py::object& path) {
    if (loom::truthy(path.attr("exists")())) {
        return path.attr("stat")().attr("st_size");
    }
    return py::none();
}

// The browser's directories and the server's start file.
void prepare_profile(StartState& f) {
    py::object paths = f.self.attr("_paths");
    py::object prepare_dirs_start = f.perf_counter();
    f.self.attr("_dir_manager").attr("ensure_browser_dirs")(f.runtime_browser_id);
    f.store_dir = paths.attr("browser_profile_dir")(f.runtime_browser_id);
    f.initjson_path = f.store_dir / py::str("init.json");
    // The base directory is asked for twice: for this trace only, nothing uses the legacy path.
    py::object base_dir = paths.attr("browser_base_dir")(f.runtime_browser_id);
    py::object legacy_initjson_path =
        py::object(paths.attr("browser_base_dir")(f.runtime_browser_id)) / py::str("init.json");
    f.trace(py::str("ignite phase=prepare_dirs browser_id={} runtime_browser_id={} "
                    "browser_base_dir={} profile_dir={} raw_store_data_path={} "
                    "target_initjson_path={} legacy_initjson_path={}")
                .format(f.browser_id, f.runtime_browser_id, base_dir, f.store_dir, f.store_dir,
                        f.initjson_path, legacy_initjson_path));
    f.self.attr("_kernel_launcher")
        .attr("write_initjson")(f.runtime_browser_id, f.sc_response.attr("encrypted_initjson"),
                                "target_dir"_a = f.store_dir);
    f.log_step_time("prepare_dirs_initjson", prepare_dirs_start,
                    py::dict("initjson_size"_a = initjson_size(f.initjson_path)));
    py::object exists = f.initjson_path.attr("exists")();
    f.trace(py::str("ignite phase=initjson_written browser_id={} target_initjson_path={} "
                    "exists={} size={}")
                .format(f.browser_id, f.initjson_path, exists, initjson_size(f.initjson_path)));
}

// Without a port of the caller's choice, a port is picked free and handed to the kernel. With a
// host whose IPC client reads the port the browser names in its hello, the kernel is given 0
// instead: it opens a free port itself and names it. A port picked free here could be taken by
// another browser before this kernel binds it, and the start would report that one's endpoint.
void choose_debug_port(StartState& f) {
    const loom::Scope& g = f.g;
    py::object option = f.kwargs.attr("get")("debug_port");
    f.debug_port = loom::to_int(loom::truthy(option) ? option : py::int_(0));
    f.peer_names_port =
        !g.attr_or(g["BrowserIpcClient"], "peer_devtools_port", py::none()).is_none();
    if (f.debug_port > py::int_(0)) {
        f.resolved_debug_port = f.debug_port;
    } else if (f.peer_names_port) {
        f.resolved_debug_port = py::int_(0);
    } else {
        f.resolved_debug_port = g["_pick_available_debug_port"]();
    }
}

// The listener is open before the browser is launched, so it cannot miss it.
loom::Coro open_ipc_listener(Start f) {
    const loom::Scope& g = f->g;
    f->browser_ipc_client = g["BrowserIpcClient"]("endpoint"_a = f->browser_ipc_name);
    f->listener = listener_resource(*f);
    f->undo.push(f->listener, kCloseListener);
    f->trace(py::str("ignite phase=ipc_listen browser_id={} ipc_type={} endpoint={}")
                 .format(f->browser_id, f->ipc_type, f->browser_ipc_name));
    loom::Local ipc_listen_start = f->perf_counter();
    co_await loom::call_method(f->browser_ipc_client, "start_server");
    f->log_step_time("ipc_listen", ipc_listen_start, py::dict("ipc_type"_a = f->ipc_type));
    g["logger"].attr("info")("Ignite IPC listen ready", "extra"_a = f->ipc_log_context());
    co_return py::none();
}

// The browser's command line: fixed flags, one window flag, the Linux sandbox flag, then the
// user's flags unchanged.
void build_command_line(StartState& f) {
    f.headless = loom::truthy(f.kwargs.attr("get")("headless", false));
    py::list args;
    for (const char* flag :
         {"--disable-dev-shm-usage", "--disable-sync", "--allow-browser-signin=false",
          "--disable-features=ChromeSigninIntercept,SyncPromo", "--password-store=basic",
          "--use-mock-keychain"}) {
        args.append(py::str(flag));
    }
    args.append(py::str(f.headless ? "--headless=new" : "--start-maximized"));
    if (py::object(f.g["sys"].attr("platform")).equal(py::str("linux"))) {
        args.append(py::str("--no-sandbox"));
    }
    py::object user_extra = f.kwargs.attr("get")("extra_browser_args");
    if (!loom::truthy(user_extra)) {
        user_extra = py::list();
    }
    if (loom::truthy(user_extra)) {
        args.attr("extend")(user_extra);
        f.trace(py::str("ignite phase=merge_extra_args browser_id={} user_extra={}")
                    .format(f.browser_id, redact_arguments(f.g, user_extra)));
    }
    f.extra_args = args;
}

loom::Coro launch_kernel(Start f) {
    const loom::Scope& g = f->g;
    loom::Local kernel_launch_start = f->perf_counter();
    loom::Local launching =
        f->self.attr("_kernel_launcher")
            .attr("launch")(
                f->kernel_path, f->runtime_browser_id,
                "encrypted_store_path"_a = f->sc_response.attr("encrypted_user_data_path"),
                "debug_port"_a = f->resolved_debug_port, "extra_args"_a = f->extra_args);
    py::object process = co_await launching;
    f->kernel_process = process;
    f->undo.push(launched(*f, process), kEndProcess);
    f->browser_pid = process.attr("pid");
    f->browser_started = launch_start_time(g, f->browser_pid);
    record_launch(*f);
    f->log_step_time(
        "kernel_process_launch", kernel_launch_start,
        py::dict("browser_pid"_a = f->browser_pid, "debug_port"_a = f->resolved_debug_port));
    f->trace(py::str("ignite phase=kernel_launched browser_id={} browser_pid={}")
                 .format(f->browser_id, f->browser_pid));
    f->trace(py::str("ignite phase=kernel_launch_diagnostics browser_id={} {}")
                 .format(f->browser_id, g["kernel_process_diagnostics"](process)));
    co_return py::none();
}

}  // namespace

loom::Coro launch_gateway_and_browser(Start f) {
    f->gateway_process = py::none();
    f->gateway_pid = py::none();
    f->gateway_started = py::none();
    if (f->needs_gateway && !f->gateway_path.is_none()) {
        py::object failure = co_await launch_gateway(f);
        if (!failure.is_none()) {
            co_return failure;
        }
    }
    prepare_profile(*f);
    choose_debug_port(*f);
    co_await open_ipc_listener(f);
    build_command_line(*f);
    co_await launch_kernel(f);
    co_return py::none();
}

}  // namespace ignite
