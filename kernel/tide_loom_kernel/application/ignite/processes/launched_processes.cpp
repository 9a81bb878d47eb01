// Ending a launched process whose launch is undone.
#include "processes/launched_processes.hpp"

namespace ignite {
namespace {

// A process that is gone already, or a wait that ran out, is the expected outcome of an undo:
// neither reaches the log.
bool is_expected_end(const loom::Scope& g, const loom::Outcome& outcome) {
    // ProcessLookupError is an OSError, so a process that is already gone is covered here too; the
    // TimeoutError is the one asyncio.wait_for raises.
    return outcome.failed_with(PyExc_OSError) ||
           outcome.failed_with(g["asyncio"].attr("TimeoutError"));
}

// The immediate half of kEndProcess. It returns whether kill raised nothing, and a failure other
// than the expected ones is logged under the runtime id.
bool kill_process(const loom::Scope& g, const py::object& launched) {
    auto [process, runtime_browser_id] = loom::unpack<2>(launched);
    loom::Outcome killed = loom::try_call([&] { process.attr("kill")(); });
    if (killed.failed() && !is_expected_end(g, killed)) {
        log_undo_failure(g, killed, "process kill", runtime_browser_id);
    }
    return !killed.failed();
}

}  // namespace

void kill_while_running(const loom::Scope& g, const py::object& process,
                        py::handle runtime_browser_id) {
    // A returncode of None means the handle has not seen the process exit. Once it is set, the pid
    // may already belong to another process, so nothing is sent.
    if (!process.is_none() && g.attr(process, "returncode").is_none()) {
        kill_process(g, py::make_tuple(process, runtime_browser_id));
    }
}

void log_undo_failure(const loom::Scope& g, const loom::Outcome& failure, const char* what,
                      py::handle runtime_browser_id) {
    failure.log(g["logger"].attr("warning"), "Undoing a launch: %s failed", what,
                "extra"_a = py::dict("runtime_browser_id"_a = runtime_browser_id));
}

// Always completes with None. A timed-out wait and an already-gone process pass silently, and any
// other failure is logged.
loom::Coro wait_for_exit(loom::Scope g, py::object launched) {
    auto [process, runtime_browser_id] = loom::unpack<2>(launched);
    loom::Outcome exited = co_await loom::try_await([&] {
        return g["asyncio"].attr("wait_for")(process.attr("wait")(),
                                             "timeout"_a = kLaunchedExitWaitSeconds);
    });
    if (exited.failed() && !is_expected_end(g, exited)) {
        log_undo_failure(g, exited, "process wait", runtime_browser_id);
    }
    co_return py::none();
}

// Order matters here: the kill is sent first, and only then is the exit waited for.
const loom::CleanupStack::Undo kEndProcess{.at_once = kill_process, .then = wait_for_exit};

}  // namespace ignite
