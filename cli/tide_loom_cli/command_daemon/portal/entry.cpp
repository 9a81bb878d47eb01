// The entry of an open and its timing records: at most two opens at a time, one at a time per
// session. The open semaphore belongs to one event loop; the lock tables are kept per loop.
#include "portal.hpp"

namespace portal {
namespace {

py::object elapsed_ms(loom::Scope g, py::object start) {
    py::object elapsed = g["time"].attr("perf_counter")() - start;
    return loom::round(elapsed * py::int_(1000), py::int_(3));
}
LOOM_DEF("_elapsed_ms", elapsed_ms, .params = {loom::arg("start").ann("float")},
         .returns = "float");

void log_perf(loom::Scope g, py::object stage, py::object start, py::dict extra) {
    py::dict fields;
    fields["stage"] = stage;
    fields["elapsed_ms"] = g["_elapsed_ms"](start);
    for (auto [name, value] : extra) {
        fields[name] = value;
    }
    g["log_perf"](g["logger"], "Command daemon browser.open performance %s", fields);
}
LOOM_DEF("_log_perf", log_perf,
         .params = {loom::arg("stage").ann("str"), loom::arg("start").ann("float"),
                    loom::star_kwargs("extra").ann("object")},
         .returns = "None");

loom::Coro run_pipeline(loom::Scope g, py::object params, py::object total_start,
                        py::object session_name) {
    py::object result = co_await loom::call(g["_open_browser_locked"], params);
    g["_log_perf"]("open_browser", total_start, "session_name"_a = session_name,
                   "result_type"_a = type_name(g, result));
    co_return result;
}

loom::Coro open_steps(loom::Scope g, py::object params, py::object total_start) {
    loom::Local prefetch_start = now(g);
    g["_trigger_package_prefetch_for_open"]();
    g["_log_perf"]("trigger_package_prefetch", prefetch_start);

    loom::Local semaphore_start = now(g);
    loom::Local semaphore = g["_open_command_semaphore"]();
    auto with_permit = [&](py::object) -> loom::Coro {
        g["_log_perf"]("open_command_semaphore", semaphore_start);
        loom::Local session_name = g["_target_session"](params);
        if (!loom::truthy(session_name)) {
            py::object result = co_await run_pipeline(g, params, total_start, session_name);
            co_return result;
        }
        loom::Local session_lock_start = now(g);
        loom::Local session_lock = g["_session_open_lock"](session_name);
        auto with_session_lock = [&](py::object) -> loom::Coro {
            g["_log_perf"]("session_open_lock", session_lock_start,
                           "session_name"_a = session_name);
            py::object result = co_await run_pipeline(g, params, total_start, session_name);
            co_return result;
        };
        py::object result = co_await loom::async_with(session_lock, with_session_lock);
        co_return result;
    };
    py::object result = co_await loom::async_with(semaphore, with_permit);
    co_return result;
}

// From entry to answer, this open and the tasks and worker threads it starts read the daemon's
// own variables, in the host's view of them: a forwarded command running meanwhile has laid its
// client's over the process's. Without that view the steps that read settings take the
// request-environment lock themselves.
loom::Coro open_browser(loom::Scope g, py::object params) {
    loom::Local total_start = now(g);
    loom::Local reader = daemon_environ_reader(g);
    if (reader.is_none()) {
        py::object result = co_await open_steps(g, params, total_start);
        co_return result;
    }
    auto in_daemon_view = [&](py::object) -> loom::Coro {
        py::object result = co_await open_steps(g, params, total_start);
        co_return result;
    };
    py::object result = co_await loom::async_with(reader(), in_daemon_view);
    co_return result;
}
LOOM_DEF("open_browser", open_browser, .params = {loom::arg("params").ann("dict")},
         .returns = "CliResponse");

// The prefetch only warms the download cache: its failure must never fail the open.
void trigger_package_prefetch_for_open(loom::Scope g) {
    loom::Outcome triggered = loom::try_call([&] { return g["trigger_package_prefetch_once"](); });
    if (triggered.failed()) {
        triggered.log(g["logger"].attr("debug"),
                      "Failed to trigger package prefetch for browser open");
    }
}
LOOM_DEF("_trigger_package_prefetch_for_open", trigger_package_prefetch_for_open,
         .returns = "None");

py::object open_command_semaphore(loom::Scope g) {
    py::object loop = g["asyncio"].attr("get_running_loop")();
    if (g["_OPEN_COMMAND_SEMAPHORE"].is_none() || !g["_OPEN_COMMAND_SEMAPHORE_LOOP"].is(loop)) {
        g.set("_OPEN_COMMAND_SEMAPHORE",
              g["asyncio"].attr("Semaphore")(g["_MAX_CONCURRENT_OPEN_COMMANDS"]));
        g.set("_OPEN_COMMAND_SEMAPHORE_LOOP", loop);
    }
    return g["_OPEN_COMMAND_SEMAPHORE"];
}
LOOM_DEF("_open_command_semaphore", open_command_semaphore, .returns = "asyncio.Semaphore");

}  // namespace
}  // namespace portal
