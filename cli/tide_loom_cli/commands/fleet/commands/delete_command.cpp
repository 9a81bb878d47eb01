// `browser delete`: a browser off the server (stealth) and out of the registry.
#include "commands/create.hpp"
#include "declarations.hpp"

namespace fleet {
namespace {

// The server's refusal as the command's error; a browser already gone passes.
void settle_server_refusal(const loom::Scope& g, py::handle result, py::handle browser_id) {
    py::object error = g.attr(result, "error");
    if (!error.is_none() && says_browser_not_found(g, error, browser_id)) {
        g["logger"].attr("warning")("Browser %s not found on server, cleaning local record",
                                    browser_id);
        return;
    }
    raise_server_refusal(g, error);
}

void delete_on_server(const loom::Scope& g, py::handle browser_id) {
    py::object settings = g["_require_api_key"]("browser delete");
    py::object manager_class = g.import_from("tide_loom_kernel", "BrowserManager");
    py::object km = manager_class("config"_a = settings.attr("kernel_config")());
    py::object result = g["asyncio"].attr("run")(km.attr("delete_browser")(browser_id));
    if (!loom::truthy(g.attr(result, "success"))) {
        settle_server_refusal(g, result, browser_id);
    }
}

void delete_on_server_guarded(const loom::Scope& g, py::handle browser_id) {
    loom::Outcome deleted = loom::try_call([&] { delete_on_server(g, browser_id); });
    if (!deleted.failed()) {
        return;
    }
    if (deleted.failed_with(g["TideLoomCLIError"])) {
        deleted.reraise();
    }
    auto handling = deleted.handling();
    py::str message = py::str("Failed to delete from kernel: ") + deleted.message();
    loom::raise_from(g["RegistryKernelBridgeError"](message), deleted.error());
}

// Inner `_execute()`; captures browser_id.
py::object execute(loom::Scope g) {
    py::object browser_id = g.captured(0);
    py::object validate_idle =
        g.import_from("tide_loom_cli.browser_liveness", "validate_browser_idle_sync");
    py::object registry = g["_get_registry"]();
    // A browser whose create was interrupted goes by undoing that create.
    py::object undone = undo_interrupted_create(g, registry, browser_id);
    if (!undone.is_none()) {
        return g["BrowserDeleteResult"]("id"_a = g.attr(undone, "id"),
                                        "name"_a = g.attr(undone, "name"));
    }
    py::object browser = registry.attr("get_browser")(browser_id);
    if (browser.is_none()) {
        loom::raise(g["RegistryBrowserNotFoundError"](
            py::str("Browser \"{}\" not found.").format(browser_id)));
    }
    validate_idle(browser_id, g.attr(browser, "name"));
    py::object type = g.attr(browser, "type");
    py::object deleted;
    // Never under an import or a create of the browser: they would leave their copy behind.
    loom::with(ops_lock_refusing_busy(g, browser_id, BriefHolds::wait_out), [&](const py::object&) {
        // Again under the lock, which a session server holds while it records a start.
        validate_idle(browser_id, g.attr(browser, "name"));
        bool on_server = is_browser_type(g, type, "STEALTH");
        if (on_server) {
            delete_on_server_guarded(g, browser_id);
        }
        // The files go first: a command killed in between leaves the record, and the next
        // delete (or the sync, once the server no longer has the browser) finishes.
        remove_browser_files(g, g.attr(browser, "id"), type);
        loom::Outcome removed =
            loom::try_call([&] { return registry.attr("delete_browser")(browser_id); });
        // Gone meanwhile (a list's sync that found the server without it, once our delete was
        // done there, drops it with its files): the browser is gone all the same.
        if (removed.failed_with(g["RegistryBrowserNotFoundError"])) {
            deleted = browser;
            return;
        }
        if (removed.failed()) {
            if (on_server) {
                raise_behind_server(g, removed, "deleted the browser");
            }
            removed.reraise();
        }
        deleted = removed.value();
    });
    remove_lock_files(g, browser_id, type);
    return g["BrowserDeleteResult"]("id"_a = g.attr(deleted, "id"),
                                    "name"_a = g.attr(deleted, "name"));
}

void browser_delete(loom::Scope g, py::object ctx, py::object browser_id) {
    py::object body =
        g.closure({.name = "_execute", .returns = "BrowserDeleteResult"}, execute, {browser_id});
    g["_run_and_output"](ctx, "browser_delete", body);
}
LOOM_DEF("browser_delete", browser_delete,
         .params = {loom::arg("ctx").ann("typer.Context"),
                    loom::arg("browser_id", browser_id_argument(g)).ann("str")},
         .returns = "None", .doc = "Delete a browser.");

}  // namespace
}  // namespace fleet
