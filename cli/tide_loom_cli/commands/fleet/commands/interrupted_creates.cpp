// Creates killed before their source-profile import finished, and imports killed in the middle
// of their copy: what they left is undone by the next command that comes across it. A create
// whose process still runs holds its registry mark's owner lock and is never touched.
#include "commands/create.hpp"

namespace fleet {
namespace {

// Undoes a create the registry handed to this process; where it stopped, with the browser
// kept for the next command.
UndoStop undo_claimed(const loom::Scope& g, const py::object& registry, const py::object& browser) {
    py::object browser_id = g.attr(browser, "id");
    py::object type = g.attr(browser, "type");
    bool stealth = is_browser_type(g, type, "STEALTH");
    CreatedBrowser created{type, registry, browser, stealth ? browser_id : py::object(py::none()),
                           import_marks_of(g, registry)};
    UndoStop stop = undo_create(g, created);
    if (!stop.stopped()) {
        g["logger"].attr("warning")(
            "Removed browser %s (%s): its creation was interrupted before its source profile was "
            "imported. Create it again.",
            browser_id, g.attr(browser, "name"));
    }
    return stop;
}

// The one line a command that goes on says of an undo that stopped.
void warn_undo_kept(const loom::Scope& g, const py::object& browser, const UndoStop& stop) {
    g["logger"].attr("warning")(
        "Could not undo the interrupted creation of browser %s (%s); the next tide-loom "
        "command will retry the undo. Reason: %s",
        g.attr(browser, "id"), g.attr(browser, "name"), stop.reason);
}

// A command that cannot go on without the undo.
[[noreturn]] void raise_undo_kept(const loom::Scope& g, const py::object& browser,
                                  const UndoStop& stop) {
    // Only a registry that keeps marks stops an undo: ours, which has the storage error.
    py::object error = stop.at_server
                           ? g["RegistryKernelBridgeError"]
                           : g.import_from("tide_loom_cli.registry", "RegistryStorageError");
    loom::raise(error(
        py::str("Browser \"{}\" was not finished: its creation was interrupted before its source "
                "profile was imported, and undoing that failed. Run the command again to retry. "
                "Reason: {}")
            .format(g.attr(browser, "id"), stop.reason)));
}

// Browser `browser_id` handed to this process for undoing when its create was interrupted, or
// none; RegistryBrowserRunningError while another command still creates it.
py::object claim_interrupted(const loom::Scope& g, const py::object& registry,
                             const py::object& browser_id) {
    ImportMarks marks = import_marks_of(g, registry);
    if (!marks.offered()) {
        return py::none();
    }
    return marks.claim_one(browser_id);
}

}  // namespace

void undo_interrupted_creates(const loom::Scope& g, const py::object& registry) {
    bool creates_read = undo_interrupted_server_creates(g, registry);
    ImportMarks marks = import_marks_of(g, registry);
    if (marks.offered()) {
        loom::Outcome claimed = loom::try_call([&] { return marks.claim_all(); });
        if (claimed.failed()) {
            // One cause, one line: a registry that could not be read for the creates is said.
            if (creates_read) {
                claimed.log(g["logger"].attr("warning"),
                            "Could not look for browsers whose creation was interrupted");
            } else {
                claimed.drop("looking for interrupted imports in a registry that cannot be read");
            }
        } else {
            for (py::handle claimed_browser : claimed.value()) {
                auto browser = py::reinterpret_borrow<py::object>(claimed_browser);
                UndoStop stop = undo_claimed(g, registry, browser);
                if (stop.stopped()) {
                    warn_undo_kept(g, browser, stop);
                }
            }
        }
    }
}

void remove_stale_leftovers(const loom::Scope& g, bool say_kept) {
    py::object sweep = g.host_extra("tide_loom_cli.profile.staging", "remove_all_stale_staging");
    if (sweep.is_none()) {
        return;
    }
    loom::Outcome swept = loom::try_call([&] { sweep("say_kept"_a = say_kept); });
    if (swept.failed()) {
        swept.log(g["logger"].attr("warning"),
                  "Could not remove the copies that interrupted profile imports staged");
    }
}

void undo_interrupted_imports(const loom::Scope& g, const py::object& registry) {
    undo_interrupted_creates(g, registry);
    remove_stale_leftovers(g, false);
}

py::object undo_interrupted_create(const loom::Scope& g, const py::object& registry,
                                   const py::object& browser_id) {
    py::object browser = claim_interrupted(g, registry, browser_id);
    if (browser.is_none()) {
        return py::none();
    }
    UndoStop stop = undo_claimed(g, registry, browser);
    if (stop.stopped()) {
        raise_undo_kept(g, browser, stop);
    }
    return browser;
}

void require_create_finished(const loom::Scope& g, const py::object& registry,
                             const py::object& browser_id) {
    py::object browser = claim_interrupted(g, registry, browser_id);
    if (browser.is_none()) {
        return;
    }
    UndoStop stop = undo_claimed(g, registry, browser);
    if (stop.stopped()) {
        raise_undo_kept(g, browser, stop);
    }
    loom::raise(g["RegistryBrowserNotFoundError"](
        py::str("Browser \"{}\" not found: its creation was interrupted before its source "
                "profile was imported, so it was removed. Create it again with \"browser "
                "create\".")
            .format(browser_id)));
}

}  // namespace fleet
