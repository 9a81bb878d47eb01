// The per-session open locks and the per-browser lifecycle locks: get-or-create, an acquisition
// with the host's time limit, and a release that tolerates a lock nobody holds.
// Each event loop has tables of its own: an asyncio lock waited for under one loop refuses every
// other loop, and it wakes only waiters of its own loop. Two loops' opens of one session are
// kept apart by the session's launch lock, which holds across processes.
#include <utility>

#include "portal.hpp"

namespace portal {
namespace {

// A lock that was waited for holds its loop, so the table's weak key alone never lets an ended
// loop's tables go: the tables of closed loops are dropped whenever a loop's tables are made.
void drop_closed_loops(const py::object& by_loop) {
    for (py::handle loop : loom::to_list(by_loop)) {
        if (loom::truthy(loop.attr("is_closed")())) {
            by_loop.attr("pop")(loop);
        }
    }
}

// The tables of the running loop, made on its first use; the module's two tables when no loop
// runs. The module's names show the tables of the loop that used them last.
std::pair<py::object, py::object> loop_tables(const loom::Scope& g) {
    py::object loop = g["asyncio"].attr("_get_running_loop")();
    if (loop.is_none()) {
        return {g["_SESSION_OPEN_LOCKS"], g["_BROWSER_LIFECYCLE_LOCKS"]};
    }
    py::object by_loop = g["_LOOP_LOCK_TABLES"];
    py::object tables = by_loop.attr("get")(loop);
    if (tables.is_none()) {
        drop_closed_loops(by_loop);
        tables = py::make_tuple(py::dict(), py::dict());
        by_loop[loop] = tables;
    }
    auto [sessions, lifecycles] = loom::unpack<2>(tables);
    if (!g["_SESSION_OPEN_LOCKS"].is(sessions)) {
        g.set("_SESSION_OPEN_LOCKS", sessions);
        g.set("_BROWSER_LIFECYCLE_LOCKS", lifecycles);
    }
    return {sessions, lifecycles};
}

// No await between the look-up and the store: one loop never makes two locks for one key.
py::object lock_in(const loom::Scope& g, const py::object& table, const py::object& key) {
    py::object found = table.attr("get")(key);
    if (!found.is_none()) {
        return found;
    }
    py::object lock = g["asyncio"].attr("Lock")();
    table[key] = lock;
    return lock;
}

py::object session_open_lock(loom::Scope g, py::object session_name) {
    return lock_in(g, loop_tables(g).first, session_name);
}
LOOM_DEF("_session_open_lock", session_open_lock, .params = {loom::arg("session_name").ann("str")},
         .returns = "asyncio.Lock");

py::object browser_lifecycle_lock(loom::Scope g, py::object browser_key) {
    return lock_in(g, loop_tables(g).second, browser_key);
}
LOOM_DEF("_browser_lifecycle_lock", browser_lifecycle_lock,
         .params = {loom::arg("browser_key").ann("str")}, .returns = "asyncio.Lock");

loom::Coro acquire_browser_lifecycle_lock(loom::Scope g, py::object browser_key) {
    loom::Local lock = g["_browser_lifecycle_lock"](browser_key);
    loom::Outcome waited = co_await loom::try_await([&] {
        return g["asyncio"].attr("wait_for")(lock.attr("acquire")(),
                                             "timeout"_a = g["OPEN_GLOBAL_LOCK_TIMEOUT"]);
    });
    waited.reraise_unless(PyExc_TimeoutError);
    if (waited.failed()) {
        auto handling = waited.handling();
        py::str message(py::str("Timed out waiting for browser lifecycle lock: ") +
                        loom::format_default(browser_key));
        loom::raise_from_none(g["BrowserLifecycleLockTimeoutError"](message));
    }
    co_return lock;
}
LOOM_DEF("_acquire_browser_lifecycle_lock", acquire_browser_lifecycle_lock,
         .params = {loom::arg("browser_key").ann("str")}, .returns = "asyncio.Lock");

void release_browser_lifecycle_lock(py::object lock) {
    if (loom::truthy(lock.attr("locked")())) {
        lock.attr("release")();
    }
}
LOOM_DEF("_release_browser_lifecycle_lock", release_browser_lifecycle_lock,
         .params = {loom::arg("lock").ann("asyncio.Lock")}, .returns = "None");

}  // namespace
}  // namespace portal
