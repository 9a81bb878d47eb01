// Background work a module starts and does not await, under one policy for every module:
//   - the task is kept in the module's `_background_tasks` set until it ends (the event loop
//     holds tasks only weakly);
//   - an Exception the task ends with is retrieved and logged on the module's `logger` at ERROR
//     with its traceback; a cancelled task is not logged;
//   - when no task can be made (no running event loop), the coroutine is closed unstarted and
//     the error raised to the caller.
//
//     loom::spawn(g, self.attr("_close_session_best_effort")(session_id));
//     loom::spawn(g, finish_undo(g, state), "_finish_undo");
//
//     py::object results = co_await loom::gather_or_cancel(g, installs);
#pragma once

#include <pybind11/pybind11.h>

#include "loom/coro.hpp"
#include "loom/scope.hpp"

namespace loom {
namespace py = pybind11;

// Runs `awaitable` as a background task on the running loop; returns the task.
py::object spawn(const Scope& g, py::object awaitable);
// The same for a loom::Coro, shown as `name` in the task's repr.
py::object spawn(const Scope& g, Coro body, const char* name);

// asyncio.gather(*awaitables) that leaves nothing running: when one raises, or the caller is
// cancelled, the others are cancelled and awaited before the error goes on. A frame being closed
// cannot await: the tasks are cancelled and left to end.
Coro gather_or_cancel(Scope g, py::list awaitables);

}  // namespace loom
