// The steps of the locked start sequence, in order. A step that can fail returns the failure
// result (from StartFrame::fail), or None when the start goes on; anything unexpected raises.
#pragma once

#include "start_frame.hpp"

namespace ignite {

// Steps 1 to 4 (start_plan.cpp).
void plan_ipc(StartFrame& f);
void plan_proxy(StartFrame& f);
loom::Coro obtain_machine_code_and_platform(StartFrame* f);
void build_start_config_request(StartFrame& f);

// Steps 5 to 7 (start_config_exchange.cpp).
loom::Coro exchange_start_config(StartFrame* f);
// A configuration fetched again (step 10) gets step 6's merge and step 7's checks; the kernel
// version and the gateway decision stay as the first answer set them.
loom::Coro recheck_refetched_start_config(StartFrame* f);

// Steps 8 and 9 (start_binaries.cpp).
loom::Coro provide_binaries(StartFrame* f);

// Steps 10 and 11 (start_kernel_check.cpp).
loom::Coro refresh_machine_code_and_check_kernel(StartFrame* f);

// Steps 12 to 14 (start_launch.cpp).
loom::Coro launch_gateway_and_browser(StartFrame* f);

// Steps 15 to 18 (start_complete.cpp): the successful result, or a failure.
loom::Coro complete_start(StartFrame* f);

// What a failed or interrupted start launched or wrote, undone (start_undo.cpp): processes
// ended (kill, then up to 5.0 s wait each), IPC listener closed, pool registration dropped,
// runtime record this start wrote deleted.
loom::Coro undo_launch(StartFrame* f);
// The same for a start being cancelled: kills and removals at once, waits and closes in a
// background task. Awaits nothing.
void undo_launch_at_once(StartFrame& f);
// Whether anything of the launch is there to undo.
bool has_launched(const StartFrame& f);

}  // namespace ignite
