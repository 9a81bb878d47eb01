// `browser list`: the registry's browsers with their live state.
#include "commands/create.hpp"

namespace fleet {
namespace {

// One `BrowserItem` of the listing.
py::object browser_item(const loom::Scope& g, const py::object& browser, const py::object& state,
                        const py::object& session_name, const py::object& sessions) {
    py::object browser_id = g.attr(browser, "id");
    // Most listings have no live session at all: then there is nothing to look up.
    py::object names = loom::truthy(sessions) ? sessions.attr("get")(browser_id, py::list())
                                              : py::object(py::list());
    bool has_sessions = loom::truthy(names);
    return g["BrowserItem"]("id"_a = browser_id, "name"_a = g.attr(browser, "name"),
                            "type"_a = g.attr(g.attr(browser, "type"), "value"),
                            "source"_a = g.attr(g.attr(browser, "source"), "value"),
                            "desc"_a = g.attr(browser, "desc"), "mode"_a = g.attr(browser, "mode"),
                            "proxy_type"_a = g.attr(browser, "proxy_type"),
                            "dynamic_proxy"_a = g.attr(browser, "dynamic_proxy"),
                            "custom_proxy"_a = g.attr(browser, "custom_proxy"),
                            "static_proxy_id"_a = g.attr(browser, "static_proxy_id"),
                            "confirm_before_use"_a = g.attr(browser, "confirm_before_use"),
                            "profile"_a = g.attr(browser, "profile"), "state"_a = state,
                            "session_name"_a = session_name,
                            "session_names"_a = has_sessions ? names : py::object(py::none()),
                            "active_session_count"_a = g["len"](names),
                            "created_at_ms"_a = g.attr(browser, "created_at_ms"),
                            "updated_at_ms"_a = g.attr(browser, "updated_at_ms"));
}

// Inner `_execute()`.
py::object execute(loom::Scope g) {
    py::object enrich =
        g.import_from("tide_loom_cli.browser_liveness", "enrich_browsers_with_live_state_sync");
    py::object sessions_by_browser =
        g.import_from("tide_loom_cli.browser_liveness", "list_sessions_by_browser_sync");
    py::object registry = g["_get_registry"]();
    // A browser whose create was killed mid-import is no browser: undone before listing.
    undo_interrupted_creates(g, registry);
    py::object key_hash = g["_current_api_key_hash"]();
    if (!key_hash.is_none()) {
        g["_sync_stealth_from_server"](registry);
    }
    // After the sync: the folders of the browsers it removed go in this same list, and those
    // of the browsers it brought back are named again.
    remove_stale_leftovers(g, true);
    py::object browsers = registry.attr("list_browsers")("api_key_hash"_a = key_hash);
    py::object enriched = enrich(browsers);
    py::object sessions = sessions_by_browser();
    py::list items;
    for (py::handle entry : enriched) {
        auto [browser, state, session_name] = loom::unpack<3>(entry);
        items.append(browser_item(g, browser, state, session_name, sessions));
    }
    return g["BrowserListResult"]("browsers"_a = items, "total"_a = g["len"](browsers));
}

void browser_list(loom::Scope g, py::object ctx) {
    py::object body = g.closure({.name = "_execute", .returns = "BrowserListResult"}, execute);
    g["_run_and_output"](ctx, "browser_list", body);
}

LOOM_DEF("browser_list", browser_list, .params = {loom::arg("ctx").ann("typer.Context")},
         .returns = "None", .doc = "List all browsers.");

}  // namespace
}  // namespace fleet
