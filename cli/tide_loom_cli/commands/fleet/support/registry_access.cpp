// The one way the browser commands open the local registry, migrating on first access.
#include "support/server_listing.hpp"

namespace fleet {
namespace {

// Turns one server listing item into the dict the migration seeds a local record from. A missing
// mode becomes "normal"; otherwise the mode enum's value is stored.
py::dict migration_entry(const loom::Scope& g, py::handle item) {
    py::object mode = g.attr(item, "mode");
    py::dict entry;
    entry["id"] = g.attr(item, "browser_id");
    entry["name"] = g.attr(item, "name");
    entry["description"] = g.attr(item, "description");
    entry["mode"] = mode.is_none() ? py::object(py::str("normal")) : mode.attr("value");
    entry["proxy"] = g.attr(item, "proxy");
    entry["proxy_type"] = g.attr(item, "proxy_type");
    entry["proxy_region"] = g.attr(item, "proxy_region");
    entry["static_proxy_id"] = g.attr(item, "static_proxy_id");
    return entry;
}

// Inner `_kernel_list_fn()`: the first page of the server's browsers; captures the manager and
// a list that keeps why the server gave none. An id that cannot name a local file is left out
// here: the sync that follows names it in its one warning.
py::object kernel_list_fn(loom::Scope g) {
    // Only the first page of at most 100 browsers is read, so a server holding more seeds only
    // those 100 here.
    py::object result =
        run_listing(g, g.captured(0).attr("list_browsers")("limit"_a = 100, "page"_a = 1));
    py::list entries;
    // A refused listing stores its reason in the captured list for get_registry and yields an
    // empty list, so the registry starts empty instead of failing.
    if (!loom::truthy(g.attr(result, "success"))) {
        py::str reason = listing_refusal(g, result);
        g.captured(1).attr("append")(reason);
        g["logger"].attr("debug")("First-run seeding from the server skipped: %s", reason);
        return entries;
    }
    py::object data = g.attr(result, "data");
    if (data.is_none()) {
        return entries;
    }
    for (py::handle item : g.attr(data, "items")) {
        py::object browser_id = g.attr(item, "browser_id");
        // Only a non-empty id that fails the plain-name check is dropped; an item whose id is
        // empty or missing is still passed on.
        if (loom::truthy(browser_id) && !is_plain_browser_id(browser_id)) {
            continue;
        }
        entries.append(migration_entry(g, item));
    }
    return entries;
}

// Returns none, which means no seeding, when neither the stored settings nor the environment hold
// an API key. Building the manager may raise; get_registry absorbs that.
py::object list_fn_for_migration(const loom::Scope& g, const py::list& listing_failures) {
    py::object settings = settings_if_api_key(g);
    if (settings.is_none()) {
        return py::none();
    }
    py::object manager_class = g.import_from("tide_loom_kernel", "BrowserManager");
    py::object km = manager_class("config"_a = settings.attr("kernel_config")());
    return g.closure({.name = "_kernel_list_fn", .returns = "list[dict[str, object]]"},
                     kernel_list_fn, {km, listing_failures});
}

py::object get_registry(loom::Scope g) {
    py::object path = g["registry_path"]();
    // Migration runs only when the registry file does not exist yet; every later call just opens
    // the existing file.
    if (!loom::truthy(path.attr("exists")())) {
        py::object migrate_if_needed =
            g.import_from("tide_loom_cli.registry_migration", "migrate_if_needed");
        py::list listing_failures;
        // A failure to build the listing function is only logged at debug level; the migration and
        // the registry's creation still go ahead.
        loom::Outcome list_fn =
            loom::try_call([&] { return list_fn_for_migration(g, listing_failures); });
        py::object kernel_list = list_fn.value();
        if (list_fn.failed()) {
            list_fn.log(g["logger"].attr("debug"),
                        "Kernel unavailable for migration, starting empty");
        }
        migrate_if_needed("registry_path"_a = path, "kernel_list_fn"_a = kernel_list);
        py::object registry = g["Registry"]("registry_path"_a = path);
        // Only the first recorded refusal reason is remembered on the new registry, and only after
        // migration has created it.
        if (!listing_failures.empty()) {
            remember_listing_failure(g, registry, listing_failures[0]);
        }
        return registry;
    }
    return g["Registry"]("registry_path"_a = path);
}
LOOM_DEF("_get_registry", get_registry, .returns = "Registry",
         .doc = "Get a Registry instance, running migration on first access.");

}  // namespace
}  // namespace fleet
