// What the start and the gateway restart share about the processes they launch: how long a
// fresh gateway is given to settle, and how a launched process is ended through its handle
// (when what launched it does not succeed, or its browser has gone).
#pragma once

#include "ignite.hpp"

namespace ignite {

// The fixed settle time of a freshly launched gateway; an exit within it fails the launch.
inline constexpr double kGatewaySettleSeconds = 0.5;

// How long a launched process is given to exit after its kill, when its launch is undone.
inline constexpr double kLaunchedExitWaitSeconds = 5.0;

// The time-out the CDP health check is given.
inline constexpr double kCdpCheckTimeoutSeconds = 30.0;

// Undo of a launched process, for a clean-up stack. Its resource is (process handle, runtime
// id): killed at once, then given up to kLaunchedExitWaitSeconds to exit.
extern const loom::CleanupStack::Undo kEndProcess;

// Kills a launched process through its handle while the handle shows it running: once it has
// exited, its pid may be another process's. None, or a process gone already, is left be.
void kill_while_running(const loom::Scope& g, const py::object& process,
                        py::handle runtime_browser_id);

// Waits up to 5.0 s for the process of a (process handle, runtime id) resource to exit; a
// process gone already or a wait that runs out is the expected end, anything else is logged.
loom::Coro wait_for_exit(loom::Scope g, py::object launched);

// An undo step that failed: a warning naming `what`, under the runtime id.
void log_undo_failure(const loom::Scope& g, const loom::Outcome& failure, const char* what,
                      py::handle runtime_browser_id);

}  // namespace ignite
