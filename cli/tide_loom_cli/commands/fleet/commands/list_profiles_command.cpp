// `browser list-profiles`: local Chrome profiles and managed browser profiles.
#include "fleet.hpp"

namespace fleet {
namespace {

// Every discovered profile is stored (so its id stays stable) and listed; stored profiles
// that were not discovered this time are dropped.
py::list local_items(const loom::Scope& g, py::handle registry, py::handle discovered) {
    // Every discovered path goes into this set, even on a repeat, and the whole set is handed to
    // delete_stale_profiles once the loop ends, so only stored profiles outside this run's
    // discovery are dropped.
    py::set paths;
    py::list items;
    for (py::handle profile : discovered) {
        py::object path = g.attr(profile, "path");
        py::object browser_name = g.attr(profile, "browser_name");
        paths.add(path);
        // The upsert is keyed by path: a profile found again gets the same row, so its id, turned
        // into text as profile_id, stays the same from one listing to the next.
        py::object row =
            registry.attr("upsert_profile")("path"_a = path, "browser_name"_a = browser_name);
        items.append(g["ProfileItem"](
            "profile_id"_a = loom::to_str(row["id"]),
            "profile_name"_a = g.attr(profile, "profile_name"),
            "source_type"_a = g.attr(profile, "source_type"), "browser_name"_a = browser_name,
            "account_email"_a = g.attr(profile, "account_email"), "path"_a = path));
    }
    // Runs only after every profile has been upserted; with nothing discovered the set is empty.
    registry.attr("delete_stale_profiles")(paths);
    return items;
}

// Private browsers keep no profile to copy from; chrome-direct ones are the user's own.
bool lists_as_managed(const loom::Scope& g, py::handle browser) {
    // The mode check comes first, so a private browser is left out whatever its type.
    if (g.attr(browser, "mode").equal(py::str("private"))) {
        return false;
    }
    py::object type = g.attr(browser, "type");
    // Only CHROME and STEALTH browsers are listed as managed; any other type, chrome-direct among
    // them, is skipped.
    return is_browser_type(g, type, "CHROME") || is_browser_type(g, type, "STEALTH");
}

py::object managed_item(const loom::Scope& g, py::handle browser) {
    py::object id = g.attr(browser, "id");
    py::object name = g.attr(browser, "name");
    py::object desc = g.attr(browser, "desc");
    py::object path = loom::to_str(g["browser_profile_dir"](id));
    // The "browser:" prefix keeps these ids apart from local ones, which come from profile rows;
    // an empty or falsy desc is given as None.
    return g["ProfileItem"](
        "profile_id"_a = py::str("browser:") + loom::to_str(id), "profile_name"_a = name,
        "source_type"_a = "managed", "browser_name"_a = name, "browser_id"_a = id,
        "desc"_a = loom::truthy(desc) ? desc : py::object(py::none()), "path"_a = path);
}

// Inner `_execute()`.
py::object execute(loom::Scope g) {
    py::object discover =
        g.import_from("tide_loom_cli.profile.chrome_profiles", "discover_local_profiles");
    py::object discovered = discover();
    py::object registry = g["_get_registry"]();
    // Local profiles are read and stored before the managed list is built, so the registry is
    // updated even when no browser follows.
    py::list local = local_items(g, registry, discovered);
    // Only browsers under the current API key hash are considered.
    py::object browsers =
        registry.attr("list_browsers")("api_key_hash"_a = g["_current_api_key_hash"]());
    py::list managed;
    for (py::handle browser : browsers) {
        if (lists_as_managed(g, browser)) {
            managed.append(managed_item(g, browser));
        }
    }
    // The total is the sum of both lists, e.g. 3 local and 2 managed give 5.
    py::int_ total(py::len(local) + py::len(managed));
    return g["ProfileListResult"]("local_profiles"_a = local, "managed_profiles"_a = managed,
                                  "total"_a = total);
}

void browser_list_profiles(loom::Scope g, py::object ctx) {
    // execute is wrapped as a closure named _execute and run through _run_and_output, which takes
    // care of the output.
    py::object body = g.closure({.name = "_execute", .returns = "ProfileListResult"}, execute);
    g["_run_and_output"](ctx, "browser_list_profiles", body);
}
LOOM_DEF("browser_list_profiles", browser_list_profiles,
         .params = {loom::arg("ctx").ann("typer.Context")}, .returns = "None",
         .doc = "List available browser profiles (local + managed).");

}  // namespace
}  // namespace fleet
