// The entry of an open and its timing records; the pipeline itself is not written yet. The
// open semaphore belongs to one event loop, and so do the locks in the two tables.
#include "portal.hpp"

namespace portal {
namespace {

LOOM_DEF("_elapsed_ms", not_built_body<1>, .params = {loom::arg("start").ann("float")},
         .returns = "float");

py::object log_perf_not_built(loom::Scope g, py::object, py::object, py::dict) {
    not_built(g);
}
LOOM_DEF("_log_perf", log_perf_not_built,
         .params = {loom::arg("stage").ann("str"), loom::arg("start").ann("float"),
                    loom::star_kwargs("extra").ann("object")},
         .returns = "None");

LOOM_DEF("open_browser", not_built_coroutine<1>, .params = {loom::arg("params").ann("dict")},
         .returns = "CliResponse");

LOOM_DEF("_trigger_package_prefetch_for_open", not_built_body<0>, .returns = "None");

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
