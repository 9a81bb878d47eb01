// What one gateway restart knows, shared by its steps, in a state object the garbage collector
// sees. Coroutine steps take it as `Restart`, plain steps as `RestartState&`. A step that can fail
// returns the failure result, or None when the restart goes on; anything unexpected raises.
#pragma once

#include <utility>

#include "ignite.hpp"

namespace ignite {

struct RestartState : loom::State {
    RestartState(loom::Scope scope, py::object service, py::object runtime_id)
        : State(std::move(scope)) {
        self = service;
        browser_id = runtime_id;
    }

    loom::Ref self;
    loom::Ref browser_id;  // the local runtime id: the key of the browser's entry

    // Imported anew by every restart.
    loom::Ref kill_process;
    loom::Ref current_os_version;
    loom::Ref detect_arch;
    loom::Ref detect_os;

    // The running browser: its entry in `_runtimes` and the record it holds.
    loom::Ref runtime_info;
    loom::Ref record;
    bool lock_held = false;

    // The fresh gateway payload: the saved launch payload and the answer that encrypts it anew.
    loom::Ref gateway_launch_payload;
    loom::Ref sc_response;

    // The relaunch.
    loom::Ref gateway_version;
    loom::Ref gateway_path;
    loom::Ref new_process;
    loom::Ref new_pid;

    // What the restart changed or launched, undone last first when it does not succeed.
    loom::CleanupStack undo;

    // A failure result: the four error fields (retryable only when true) and the meta.
    py::object failure(const char* code, const char* phase, py::handle message,
                       bool retryable = false) const;
    // The browser has no running runtime to restart (a start in progress, or not RUNNING).
    py::object not_running() const;
    // Reads the browser's entry and record; the failure when it has no running runtime.
    py::object find_running_entry();
    // None while `_runtimes` still holds this restart's entry and record, RUNNING; else the
    // not-running failure (a stop ended the browser meanwhile).
    py::object refuse_unless_still_running() const;
    // ResultMeta with the wall-clock time in milliseconds.
    py::object result_meta() const;
    // One trace line through _print_debug.
    void trace(const py::str& text) const;
};

using Restart = loom::StateRef<RestartState>;

// The fresh gateway payload (restart_config.cpp): from the server's gateway configuration for a
// standalone custom gateway, else from a start configuration; it must carry a gateway payload.
loom::Coro obtain_gateway_start_config(Restart f);

// The binary, the old gateway ended, the new one launched, the record updated and the result
// (restart_relaunch.cpp).
loom::Coro relaunch_gateway(Restart f);

}  // namespace ignite
