// `proxy regions`: the dynamic proxy regions the server offers.
#include "fleet.hpp"

namespace fleet {
namespace {

// Reads both keys through the entry's own get, defaulting to empty text, so an entry lacking a
// code or a name still yields a RegionItem instead of raising.
py::object region_item(const loom::Scope& g, py::handle entry) {
    py::object get = entry.attr("get");
    py::object code = get("code", "");
    py::object name = get("name", "");
    return g["RegionItem"]("code"_a = code, "name"_a = name);
}

// Inner `_execute()`.
py::object execute(loom::Scope g) {
    // The settings serve only to check that a server is named; require_server_configured raises
    // before any client is built or asked.
    py::object settings = g["_require_api_key"]("proxy regions");
    require_server_configured(g, settings);
    py::object service_client =
        g.import_from("tide_loom_cli.tide_loom_cli_service", "get_tide_loom_cli_service_client");
    py::object get_regions = g.import_from("tide_loom_cli.conf.region_cache", "get_regions");
    py::object regions = get_regions(service_client());
    // A falsy answer, empty or None, ends the command with RegistryEmptyResultError rather than
    // printing an empty list.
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
    // _run_and_output calls the closure under the name proxy_regions.
    py::object body = g.closure({.name = "_execute", .returns = "RegionsResult"}, execute);
    g["_run_and_output"](ctx, "proxy_regions", body);
}
LOOM_DEF("proxy_regions", proxy_regions, .params = {loom::arg("ctx").ann("typer.Context")},
         .returns = "None", .doc = "List available proxy regions.");

}  // namespace
}  // namespace fleet
