// Creates killed before their source-profile import finished, and imports killed in the middle
// of their copy: what they left is undone by the next command that comes across it. A create
// whose process still runs holds its registry mark's owner lock and is never touched.
#include "commands/create.hpp"

namespace fleet {
namespace {

// Undoes a create the registry handed to this process; whether its record is gone.
bool undo_claimed(const loom::Scope& g, const py::object& registry, const py::object& browser) {
    py::object browser_id = g.attr(browser, "id");
    py::object type = g.attr(browser, "type");
    bool stealth = type.equal(g["BrowserType"].attr("STEALTH"));
    CreatedBrowser created{
        type, registry, browser, stealth ? browser_id : py::object(py::none()), {}};
    if (!undo_create(g, created)) {
        return false;
    }
    g["logger"].attr("warning")(
        "Removed browser %s (%s): its creation was interrupted before its source profile was "
        "imported. Create it again.",
        browser_id, g.attr(browser, "name"));
    return true;
}

// The copies that killed imports staged, for any browser; our host keeps the list of them.
void remove_stale_staging(const loom::Scope& g) {
    py::object sweep =
        g.import_from_if_present("tide_loom_cli.profile.staging", "remove_all_stale_staging");
    if (sweep.is_none()) {
        return;
    }
    loom::Outcome swept = loom::try_call([&] { sweep(); });
    if (swept.failed()) {
        swept.log(g["logger"].attr("warning"),
                  "Could not remove the copies that interrupted profile imports staged");
    }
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

void undo_interrupted_imports(const loom::Scope& g, const py::object& registry) {
    ImportMarks marks = import_marks_of(g, registry);
    if (marks.offered()) {
        loom::Outcome claimed = loom::try_call([&] { return marks.claim_all(); });
        if (claimed.failed()) {
            claimed.log(g["logger"].attr("warning"),
                        "Could not look for browsers whose creation was interrupted");
        } else {
            for (py::handle browser : claimed.value()) {
                undo_claimed(g, registry, py::reinterpret_borrow<py::object>(browser));
            }
        }
    }
    remove_stale_staging(g);
}

py::object undo_interrupted_create(const loom::Scope& g, const py::object& registry,
                                   const py::object& browser_id) {
    py::object browser = claim_interrupted(g, registry, browser_id);
    if (browser.is_none() || !undo_claimed(g, registry, browser)) {
        return py::none();
    }
    return browser;
}

void require_create_finished(const loom::Scope& g, const py::object& registry,
                             const py::object& browser_id) {
    py::object browser = claim_interrupted(g, registry, browser_id);
    if (browser.is_none()) {
        return;
    }
    undo_claimed(g, registry, browser);
    loom::raise(g["RegistryBrowserNotFoundError"](
        py::str("Browser \"{}\" not found: its creation was interrupted before its source "
                "profile was imported, so it was removed. Create it again with \"browser "
                "create\".")
            .format(browser_id)));
}

}  // namespace fleet
