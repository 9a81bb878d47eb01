// The entry of an open and its timing records; the entry and the pipeline are not written yet. The
// open semaphore belongs to one event loop, and so do the locks in the two tables.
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

LOOM_DEF("open_browser", not_built_coroutine<1>, .params = {loom::arg("params").ann("dict")},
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
        // An asyncio lock first contended under one loop refuses every later loop: the locks
        // of the previous loop go with its semaphore.
        g["_SESSION_OPEN_LOCKS"].attr("clear")();
        g["_BROWSER_LIFECYCLE_LOCKS"].attr("clear")();
        g.set("_OPEN_COMMAND_SEMAPHORE",
              g["asyncio"].attr("Semaphore")(g["_MAX_CONCURRENT_OPEN_COMMANDS"]));
        g.set("_OPEN_COMMAND_SEMAPHORE_LOOP", loop);
    }
    return g["_OPEN_COMMAND_SEMAPHORE"];
}
LOOM_DEF("_open_command_semaphore", open_command_semaphore, .returns = "asyncio.Semaphore");

LOOM_DEF("_open_browser_locked", not_built_coroutine<1>,
         .params = {loom::arg("params").ann("dict")}, .returns = "CliResponse");

}  // namespace
}  // namespace portal
