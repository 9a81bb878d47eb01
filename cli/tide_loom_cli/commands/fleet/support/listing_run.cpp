// A listing of server browsers run to completion in an event loop of its own.
#include "fleet.hpp"

namespace fleet {
namespace {

// Inner `_listing()`: awaits the listing and leaves its answer in the captured list, so that
// the task asyncio.run finishes holds none: on the main thread asyncio.run formats that task's
// repr once done, which would spell out a whole page of browsers.
loom::Coro await_into(loom::Scope g) {
    loom::Local listing = g.captured(0);
    loom::Local answer = co_await listing;
    g.captured(1).attr("append")(answer);
    co_return py::none();
}

}  // namespace

py::object run_listing(const loom::Scope& g, const py::object& listing) {
    py::list answer;
    py::object run =
        g.closure({.name = "_listing", .returns = "None"}, await_into, {listing, answer});
    g["asyncio"].attr("run")(run());
    return answer[0];
}

}  // namespace fleet
