// The per-session open locks and the per-browser lifecycle locks: get-or-create, an acquisition
// with the host's time limit, and a release that tolerates a lock nobody holds.
#include "portal.hpp"

namespace portal {
namespace {

// No await between the look-up and the store: one loop never makes two locks for one key.
py::object lock_in(const loom::Scope& g, const char* table_name, const py::object& key) {
    py::object table = g[table_name];
    py::object found = table.attr("get")(key);
    if (!found.is_none()) {
        return found;
    }
    py::object lock = g["asyncio"].attr("Lock")();
    table[key] = lock;
    return lock;
}

py::object session_open_lock(loom::Scope g, py::object session_name) {
    return lock_in(g, "_SESSION_OPEN_LOCKS", session_name);
}
LOOM_DEF("_session_open_lock", session_open_lock, .params = {loom::arg("session_name").ann("str")},
         .returns = "asyncio.Lock");

py::object browser_lifecycle_lock(loom::Scope g, py::object browser_key) {
    return lock_in(g, "_BROWSER_LIFECYCLE_LOCKS", browser_key);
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
