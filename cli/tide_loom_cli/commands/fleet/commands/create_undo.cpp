// Undoing a create: what it made goes in the reverse of the order it was made, the record and
// its mark last, so a command killed while undoing leaves the mark and the next command
// finishes the undo. Each step is safe to repeat.
#include "commands/create.hpp"

namespace fleet {

void delete_server_browser(const loom::Scope& g, const py::object& remote_browser_id) {
    py::object manager_class = g.import_from("tide_loom_kernel", "BrowserManager");
    py::object settings = g["_require_api_key"]("browser create");
    py::object km = manager_class("config"_a = settings.attr("kernel_config")());
    py::object result = g["asyncio"].attr("run")(km.attr("delete_browser")(remote_browser_id));
    // The manager answers a refusal instead of raising it; a refused delete left the browser.
    if (loom::truthy(g.attr(result, "success"))) {
        return;
    }
    py::object error = g.attr_or(result, "error", py::none());
    if (!error.is_none() && says_browser_not_found(g, error, remote_browser_id)) {
        return;  // deleted before: an undo run again after it was killed
    }
    py::object message =
        error.is_none() ? py::object(py::none()) : g.attr_or(error, "message", py::none());
    py::object reason = loom::truthy(message) ? message : py::str("no reason given");
    // A delete that got no answer was not refused: the server may not have heard of it.
    py::str what = says_server_unreachable(g, error)
                       ? py::str("Could not delete browser \"{}\" on the server: {}")
                       : py::str("The server refused to delete browser \"{}\": {}");
    loom::raise(g["RegistryKernelBridgeError"](what.format(remote_browser_id, reason)));
}

namespace {

// Where the browser's profile lives: our host knows it for a stealth browser too, a documented host
// only the managed directory of a Chrome browser. None where neither says, and always for a
// chrome-direct browser, whose profile is the user's own.
py::object profile_dir_of(const loom::Scope& g, const py::object& browser_id,
                          const py::object& type) {
    if (is_browser_type(g, type, "CHROME_DIRECT")) {
        return py::none();
    }
    py::object path_of = g.host_extra("tide_loom_cli.profile.sources", "browser_profile_path");
    if (!path_of.is_none()) {
        return path_of(browser_id, type);
    }
    if (is_browser_type(g, type, "CHROME")) {
        return g["browser_profile_dir"](browser_id);
    }
    return py::none();
}

}  // namespace

void remove_import_leftovers(const loom::Scope& g, const py::object& browser_id,
                             const py::object& type) {
    py::object profile_dir = profile_dir_of(g, browser_id, type);
    if (profile_dir.is_none()) {
        return;
    }
    py::object remove_staging =
        g.host_extra("tide_loom_cli.profile.staging", "remove_stale_staging_beside");
    if (!remove_staging.is_none()) {
        remove_staging(profile_dir);
    }
    if (remove_profile_through_host(g, browser_id, type)) {
        return;
    }
    if (loom::truthy(profile_dir.attr("exists")())) {
        g.import_from("shutil", "rmtree")(profile_dir, "ignore_errors"_a = true);
    }
}

UndoStop undo_create(const loom::Scope& g, const CreatedBrowser& created) {
    py::object browser_id = g.attr(created.browser, "id");
    py::object warning = g["logger"].attr("warning");
    bool keeps_marks = created.marks.offered();
    const py::object& remote_browser_id = created.remote_browser_id;
    if (loom::is_nonempty_text(remote_browser_id)) {
        loom::Outcome deleted =
            loom::try_call([&] { delete_server_browser(g, remote_browser_id); });
        if (deleted.failed()) {
            if (keeps_marks) {
                // The server browser stays: so do the record and its mark, for the next command.
                created.marks.release(browser_id);
                return {deleted.message(), true};
            }
            deleted.log(warning,
                        "Failed to roll back kernel browser %s after source profile import failure",
                        remote_browser_id);
        }
    }
    loom::Outcome removed =
        loom::try_call([&] { remove_import_leftovers(g, browser_id, created.type); });
    if (removed.failed()) {
        // One line: the reason says what is in the way (a link, a file) and where.
        warning(
            "Failed to remove the profile directory of browser %s after source profile import "
            "failure: %s",
            browser_id, removed.message());
    }
    loom::Outcome unrecorded = loom::try_call([&] {
        // Gone already where another command removed it, or an earlier undo got this far.
        if (!created.registry.attr("get_browser")(browser_id).is_none()) {
            created.registry.attr("delete_browser")(browser_id);
        }
    });
    if (!unrecorded.failed()) {
        return {};
    }
    if (keeps_marks) {
        loom::try_call([&] {
            created.marks.release(browser_id);
        }).drop("releasing the claim on browser %s", browser_id);
        return {unrecorded.message(), false};
    }
    unrecorded.log(warning, "Failed to roll back browser %s after source profile import failure",
                   browser_id);
    return {unrecorded.message(), false};
}

namespace {

// Inner `_rollback_created_browser_after_import_failure()`; captures the registry, the new
// record, the server's id and the browser type.
py::object rollback_after_import_failure(loom::Scope g) {
    CreatedBrowser created{g.captured(3), g.captured(0), g.captured(1), g.captured(2),
                           import_marks_of(g, g.captured(0))};
    UndoStop stop = undo_create(g, created);
    if (stop.stopped() && created.marks.offered()) {
        py::object browser_id = g.attr(created.browser, "id");
        const char* step = stop.at_server
                               ? "Failed to roll back kernel browser %s after source profile "
                                 "import failure; browser %s stays recorded as unfinished and the "
                                 "next tide-loom command retries the undo. Reason: %s"
                               : "Failed to roll back browser %s after source profile import "
                                 "failure; browser %s stays recorded as unfinished and the next "
                                 "tide-loom command retries the undo. Reason: %s";
        py::object named = stop.at_server ? created.remote_browser_id : browser_id;
        g["logger"].attr("warning")(step, named, browser_id, stop.reason);
    }
    return py::none();
}

}  // namespace

py::object import_rollback(const loom::Scope& g, const CreatedBrowser& created) {
    return g.closure({.name = "_rollback_created_browser_after_import_failure", .returns = "None"},
                     rollback_after_import_failure,
                     {created.registry, created.browser, created.remote_browser_id, created.type});
}

}  // namespace fleet
