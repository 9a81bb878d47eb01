// `proxy regions`: the dynamic proxy regions the server offers.
#include "fleet.hpp"

namespace fleet {
namespace {

py::object region_item(const loom::Scope& g, py::handle entry) {
    py::object get = entry.attr("get");
    py::object code = get("code", "");
    py::object name = get("name", "");
    return g["RegionItem"]("code"_a = code, "name"_a = name);
}

// Whether the service's failure `error` is a server that did not answer in time, where our
// host says: the time-out of one of its client's steps, or the deadline of the whole exchange
// (a silent server meets either first, so both must read alike).
bool never_answered(const loom::Scope& g, const py::object& error) {
    py::object cause = g.attr_or(error, "__cause__", py::none());
    if (cause.is_none()) {
        return false;
    }
    py::object timeout = g.host_extra("httpx", "TimeoutException");
    py::object isinstance = g["isinstance"];
    return loom::truthy(isinstance(cause, g["TimeoutError"])) ||
           (!timeout.is_none() && loom::truthy(isinstance(cause, timeout)));
}

// Inner `_execute()`.
py::object execute(loom::Scope g) {
    py::object settings = g["_require_api_key"]("proxy regions");
    require_server_configured(g, settings);
    py::object service_client =
        g.import_from("tide_loom_cli.tide_loom_cli_service", "get_tide_loom_cli_service_client");
    py::object get_regions = g.import_from("tide_loom_cli.conf.region_cache", "get_regions");
    loom::Outcome fetched = loom::try_call([&] { return get_regions(service_client()); });
    if (fetched.failed()) {
        auto handling = fetched.handling();
        if (never_answered(g, fetched.error())) {
            raise_no_answer(g, settings);
        }
        fetched.reraise();
    }
    py::object regions = fetched.value();
    if (!loom::truthy(regions)) {
        loom::raise(g["RegistryEmptyResultError"]("No regions available from server."));
    }
    py::list items;
    for (py::handle entry : regions) {
        items.append(region_item(g, entry));
    }
    return g["RegionsResult"]("regions"_a = items);
}

void proxy_regions(loom::Scope g, py::object ctx) {
    py::object body = g.closure({.name = "_execute", .returns = "RegionsResult"}, execute);
    g["_run_and_output"](ctx, "proxy_regions", body);
}
LOOM_DEF("proxy_regions", proxy_regions, .params = {loom::arg("ctx").ann("typer.Context")},
         .returns = "None", .doc = "List available proxy regions.");

}  // namespace
}  // namespace fleet
