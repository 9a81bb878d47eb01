// What one start knows, shared by the steps of the locked start sequence. The sequence's own
// coroutine owns the frame; the steps get a pointer to it for as long as they run.
#pragma once

#include <utility>

#include "ignite.hpp"

namespace ignite {

// Keywords of a failure worth retrying.
py::dict retry_later();

struct StartFrame {
    StartFrame(loom::Scope scope, py::object service, py::object server_browser_id,
               py::object local_browser_id, py::object started_at, py::dict options)
        : g(std::move(scope)),
          self(std::move(service)),
          browser_id(std::move(server_browser_id)),
          runtime_browser_id(std::move(local_browser_id)),
          start_time(std::move(started_at)),
          kwargs(std::move(options)) {}

    loom::Scope g;
    py::object self;
    py::object browser_id;          // the server's id
    py::object runtime_browser_id;  // the local runtime's id (text)
    py::object start_time;
    py::dict kwargs;

    // Steps 1 to 4: IPC plan, proxy plan, machine code and platform, the request.
    py::object nonce = py::none();
    py::object generation = py::none();
    py::object ipc_identity = py::none();
    py::object ipc_type = py::none();
    py::object listener_name = py::none();
    py::object from_client_name = py::none();
    py::object browser_ipc_name = py::none();
    py::object gateway_ipc_name = py::none();
    py::object browser_name = py::none();
    py::object browser_description = py::none();
    py::object browser_mode = py::none();
    py::object browser_use_type = py::none();
    py::object proxy_settings = py::none();
    py::object gateway_launch_payload = py::none();
    py::object proxy_gateway_types = py::none();
    bool local_is_direct = false;
    bool local_needs_proxy = false;
    bool custom_proxy_uses_standalone_gateway_config = false;
    py::object machine_code = py::none();
    py::object os_type = py::none();
    py::object os_arch = py::none();
    py::object os_version = py::none();
    py::object run_type = py::none();
    py::object request = py::none();

    // Steps 5 to 7: the start configuration exchange.
    py::object sc_response = py::none();
    py::object kernel_version = py::none();
    bool wants_gateway = false;
    bool server_has_gateway_payload = false;
    bool needs_gateway = false;

    // Steps 8 to 11: binaries, machine-code refresh, kernel integrity.
    py::object kernel_path = py::none();
    py::object gateway_version = py::none();
    py::object gateway_path = py::none();
    py::object relay_version = py::none();
    py::object relay_path = py::none();
    bool has_kernel_install = false;

    // Steps 12 to 14: gateway and browser launch.
    py::object gateway_process = py::none();
    py::object gateway_pid = py::none();
    py::object store_dir = py::none();
    py::object initjson_path = py::none();
    py::object debug_port = py::none();
    py::object resolved_debug_port = py::none();
    py::object browser_ipc_client = py::none();
    bool headless = false;
    py::object extra_args = py::none();
    py::object kernel_process = py::none();
    py::object browser_pid = py::none();

    // Steps 15 to 18: IPC handshake, CDP check, runtime record and result.
    py::object cdp_port = py::none();
    py::object cdp_result = py::none();
    py::object runtime_record = py::none();
    bool pool_registered = false;  // the browser's IPC client is in the connection pool
    bool record_written = false;   // this start wrote the runtime record

    // An expected failure: drops the runtime entry, then the result of _fail.
    py::object fail(const char* code, const char* phase, py::handle message,
                    const py::dict& keywords = py::dict()) const;
    // The server refused the start configuration or could not be reached: local leftovers of a
    // browser the server no longer knows (judged by what the server reported) are cleaned
    // away, then the retryable failure with `message`.
    py::object refuse_start_config(py::handle reported, py::handle message) const;
    // The same for an answer that says it did not succeed: its own error message, or
    // `fallback` when it gives none. None when the answer succeeded.
    py::object refuse_unsuccessful_answer(const char* fallback) const;
    // The proxy session this start holds with the server: set in the shared attribute and under
    // this start's runtime id, so a concurrent start of another browser cannot hand it to the
    // wrong failure.
    void hold_pending_session(py::handle session_id) const;
    // This start's pending session (None when it holds none).
    py::object pending_session() const;
    // The session is closed or handed to the running browser: forget it.
    void release_pending_session() const;
    // One trace line through _print_debug.
    void trace(const py::str& text) const;
    // log_perf(logger, "ignite", step, start, browser_id=..., runtime_browser_id=..., **fields)
    void log_step_time(const char* step, py::handle start,
                       const py::dict& fields = py::dict()) const;
    // time.perf_counter() through the module's late-bound `time`.
    py::object perf_counter() const;
};

}  // namespace ignite
