// The steps of the locked start sequence, in order. A step that can fail returns the failure
// result (from StartState::fail), or None when the start goes on; anything unexpected raises.
#pragma once

#include "processes/launched_processes.hpp"
#include "start/start_state.hpp"

namespace ignite {

// The plan (start_plan.cpp): IPC names, proxy choice, machine code and platform, the request.
void plan_ipc(StartState& f);
void plan_proxy(StartState& f);
loom::Coro obtain_machine_code_and_platform(Start f);
void build_start_config_request(StartState& f);

// The start configuration exchange and what the answer means (start_config_exchange.cpp).
loom::Coro exchange_start_config(Start f);
// A configuration fetched again after a kernel install gets the same gateway merge and checks;
// the kernel version and the gateway decision stay as the first answer set them.
loom::Coro recheck_refetched_start_config(Start f);

// The binaries: what is installed, and the missing ones installed (start_binaries.cpp).
loom::Coro provide_binaries(Start f);

// Machine-code refresh after a kernel install, and the kernel's integrity (start_kernel_check.cpp).
loom::Coro refresh_machine_code_and_check_kernel(Start f);

// Gateway, profile, IPC listener and browser launch (start_launch.cpp). Each launched resource
// goes onto the start's clean-up stack where it is acquired.
loom::Coro launch_gateway_and_browser(Start f);

// IPC handshake, pool registration and CDP check, runtime record and the successful result
// (start_complete.cpp).
loom::Coro complete_start(Start f);

// The start's RuntimeRecord (start_record.cpp) in `state`, of what the start knows so far.
py::object runtime_record(const StartState& f, py::handle state);
// The STARTING record written (again) with the processes launched so far, right after each
// launch; the first write puts its removal on the clean-up stack.
void record_launch(StartState& f);

// The runtime's stored record removed only while it is the one the start of `nonce` wrote: a
// record another start wrote since is never this start's to remove.
void delete_own_record(const loom::Scope& g, const py::object& self,
                       const py::object& runtime_browser_id, const py::object& nonce);

// The undo parts of what a start acquires (start_undo.cpp), for the clean-up stack.
extern const loom::CleanupStack::Undo kCloseListener;  // close the IPC listener
extern const loom::CleanupStack::Undo kLeavePool;      // this start's pool registration
extern const loom::CleanupStack::Undo kForgetRecord;   // this start's record and RUNNING entry
// The resources they take (and kEndProcess's, processes/launched_processes.hpp): what the
// undo needs, fixed where it is acquired.
py::object launched(const StartState& f, py::handle thing);  // a process
py::object listener_resource(const StartState& f);           // the start's IPC client
// The IPC client, taken off its resource so that its undo closes nothing: for a caller that
// closes it itself.
py::object take_listener(const StartState& f);
py::object pool_registration(const StartState& f);
py::object written_record(const StartState& f);

}  // namespace ignite
