// What one start knows, shared by the steps of the locked start sequence, in a state object the
// garbage collector sees. Coroutine steps take it as `Start` (a reference to the Python object),
// plain steps as `StartState&`.
#pragma once

#include <utility>

#include "ignite.hpp"
#include "start_config/start_config_request.hpp"

namespace ignite {

// Keywords of a failure worth retrying.
py::dict retry_later();

struct StartState : loom::State, StartConfigPlan {
    StartState(loom::Scope scope, py::object service, py::object server_browser_id,
               py::object local_browser_id, py::object started_at, py::object options)
        : State(std::move(scope)) {
        self = service;
        browser_id = server_browser_id;
        runtime_browser_id = local_browser_id;
        start_time = started_at;
        kwargs = options;
    }

    loom::Ref self;
    loom::Ref browser_id;          // the server's id
    loom::Ref runtime_browser_id;  // the local runtime's id (text)
    loom::Ref start_time;
    loom::Ref kwargs;

    // The plan beyond the request's (StartConfigPlan): this start's IPC names and generation,
    // and the browser's name, description and modes.
    loom::Ref generation;
    loom::Ref ipc_identity;
    loom::Ref browser_ipc_name;
    loom::Ref browser_name;
    loom::Ref browser_description;
    loom::Ref browser_mode;
    loom::Ref browser_use_type;

    // The start configuration exchange.
    loom::Ref sc_response;
    loom::Ref kernel_version;
    bool wants_gateway = false;
    bool server_has_gateway_payload = false;
    bool needs_gateway = false;

    // Binaries, machine-code refresh, kernel integrity.
    loom::Ref kernel_path;
    loom::Ref gateway_version;
    loom::Ref gateway_path;
    loom::Ref relay_version;
    loom::Ref relay_path;
    bool has_kernel_install = false;

    // Gateway and browser launch.
    loom::Ref gateway_process;
    loom::Ref gateway_pid;
    loom::Ref gateway_started;  // its start time, where the host can read one
    loom::Ref store_dir;
    loom::Ref initjson_path;
    loom::Ref debug_port;
    loom::Ref resolved_debug_port;
    // The host's IPC client reads the DevTools port the browser names in its hello (an extra of
    // the host's): the browser then opens a port of its own choice.
    bool peer_names_port = false;
    loom::Ref browser_ipc_client;
    loom::Ref listener;  // the listener's resource on the clean-up stack (start_undo.cpp)
    bool headless = false;
    loom::Ref extra_args;
    loom::Ref kernel_process;
    loom::Ref browser_pid;
    loom::Ref browser_started;       // its start time, where the host can read one
    bool starting_recorded = false;  // a STARTING record names what is launched

    // IPC handshake, CDP check, runtime record and result.
    loom::Ref cdp_port;
    loom::Ref cdp_result;
    loom::Ref runtime_record;

    // What the launch acquired, undone last first when the start fails or is interrupted.
    loom::CleanupStack undo;

    // An expected failure: drops the runtime entry, then the result of _fail.
    py::object fail(const char* code, const char* phase, py::handle message,
                    const py::dict& keywords = py::dict()) const;
    // The server refused the start configuration or could not be reached: local leftovers of a
    // browser the server no longer knows (judged by what the server reported) are cleaned
    // away, then the retryable failure with `message`.
    py::object refuse_start_config(py::handle reported, py::handle message) const;
    // A fetched answer taken: its proxy session held; when it says it did not succeed, the
    // refusal with its own error message (`fallback` when it gives none); else None.
    py::object accept_answer(const char* fallback) const;
    // The proxy session this start holds with the server: set in the shared attribute and under
    // this start's runtime id, so a concurrent start of another browser cannot hand it to the
    // wrong failure.
    void hold_pending_session(py::handle session_id) const;
    // This start's pending session (None when it holds none).
    py::object pending_session() const;
    // The session is closed or handed to the running browser: forget it.
    void release_pending_session() const;
    // The `extra` of the IPC log records.
    py::dict ipc_log_context() const;
    // One trace line through _print_debug.
    void trace(const py::str& text) const;
    // log_perf(logger, "ignite", step, start, browser_id=..., runtime_browser_id=..., **fields)
    void log_step_time(const char* step, py::handle start,
                       const py::dict& fields = py::dict()) const;
    // time.perf_counter() through the module's late-bound `time`.
    py::object perf_counter() const;
};

using Start = loom::StateRef<StartState>;

}  // namespace ignite
