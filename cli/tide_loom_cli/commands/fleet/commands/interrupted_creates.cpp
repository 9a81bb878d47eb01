// Creates killed before their source-profile import finished, and imports killed in the middle
// of their copy: what they left is undone by the next command that comes across it. A create
// whose process still runs holds its registry mark's owner lock and is never touched.
#include "commands/create.hpp"
#include "support/server_listing.hpp"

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

// The copies that killed imports staged, for any browser; our host keeps the list of them.
void remove_stale_staging(const loom::Scope& g) {
    py::object sweep = g.host_extra("tide_loom_cli.profile.staging", "remove_all_stale_staging");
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

// The ids of the account's server browsers named `name` that no record holds: what a create
// that never learnt its id may have made. Raises when the account could not be read whole.
py::list unrecorded_server_browsers_named(const loom::Scope& g, const py::object& registry,
                                          const py::object& name) {
    py::object settings = g["_require_api_key"]("browser create");
    // One wait at most per command for a server that does not list its browsers.
    py::object failure = remembered_listing_failure(g, registry);
    ServerListing listing;
    if (failure.is_none()) {
        listing = list_server_browsers(g, kernel_browser_manager(g, settings));
        failure = listing.failure;
        if (listing.refused) {
            remember_listing_failure(g, registry, failure);
        }
    }
    if (!failure.is_none()) {
        loom::raise(g["RegistryKernelBridgeError"](
            py::str("The server's list of browsers could not be read: {}").format(failure)));
    }
    py::list ids;
    for (const ServerItem& item : listing.items) {
        if (!item.id.is_none() && item.name.equal(name) &&
            registry.attr("get_browser")(item.id).is_none()) {
            ids.append(item.id);
        }
    }
    return ids;
}

// Stops an intent's undo: the intent stays for the next command, its owner lock goes.
UndoStop keep_intent(const CreateIntents& intents, const py::object& intent_id,
                     const loom::Outcome& failed, bool at_server) {
    loom::try_call([&] {
        intents.release(intent_id);
    }).drop("releasing the claim on create intent %s", intent_id);
    return {failed.message(), at_server};
}

// Undoes the creates killed while they waited for the server's answer, or that gave up waiting.
// False where the registry could not be read for them (said in one warning).
bool undo_interrupted_server_creates(const loom::Scope& g, const py::object& registry) {
    CreateIntents intents = create_intents_of(g, registry);
    if (!intents.offered()) {
        return true;
    }
    loom::Outcome claimed = loom::try_call([&] { return intents.claim_all(); });
    if (claimed.failed()) {
        claimed.log(g["logger"].attr("warning"),
                    "Could not look for browsers whose creation was interrupted");
        return false;
    }
    for (py::handle intent : claimed.value()) {
        py::object intent_id = intent["intent_id"];
        py::object name = intent["name"];
        // Another account's create: this key cannot reach its server browser.
        py::object key_hash = intent["api_key_hash"];
        if (!key_hash.is_none() && key_hash.not_equal(g["_current_api_key_hash"]())) {
            intents.release(intent_id);
            continue;
        }
        // An earlier build's registry says nothing of the server's time: it has had it.
        py::object settles_at_ms = intent.attr("get")("settles_at_ms", py::none());
        IntentUndo undone = IntentUndo::done;
        UndoStop stop = undo_create_intent(
            g, registry, intent_id, name, intent["known_server_ids"], settles_at_ms,
            intent.attr("get")("found_server_id", py::none()), undone);
        if (stop.stopped()) {
            g["logger"].attr("warning")(
                "Could not undo the interrupted creation of browser \"%s\"; the next tide-loom "
                "command will retry the undo. Reason: %s",
                name, stop.reason);
        } else if (undone == IntentUndo::deleted) {
            g["logger"].attr("warning")(
                "Removed browser \"%s\": its creation was interrupted before the server's "
                "answer was recorded. Create it again.",
                name);
        }
    }
    return true;
}

// The intent goes: nothing of the create is left to undo.
UndoStop drop_intent(const CreateIntents& intents, const py::object& intent_id) {
    loom::Outcome dropped = loom::try_call([&] { intents.abandon(intent_id); });
    if (dropped.failed()) {
        return keep_intent(intents, intent_id, dropped, false);
    }
    return {};
}

// Deletes the server browser the undo took for the create's; where the server refuses, the
// intent keeps it for the retry, which deletes that one however late it comes.
UndoStop delete_found(const loom::Scope& g, const CreateIntents& intents,
                      const py::object& intent_id, const py::object& remote_browser_id,
                      bool noted) {
    loom::Outcome removed = loom::try_call([&] { delete_server_browser(g, remote_browser_id); });
    if (!removed.failed()) {
        return {};
    }
    if (!noted && !intents.note_found.is_none()) {
        loom::try_call([&] {
            intents.note_found(intent_id, remote_browser_id);
        }).drop("noting the server browser of create %s", intent_id);
    }
    return keep_intent(intents, intent_id, removed, true);
}

// Whether it is not yet `settles_at_ms` (wall-clock ms; none: it is).
bool before(const loom::Scope& g, const py::object& settles_at_ms) {
    if (settles_at_ms.is_none()) {
        return false;
    }
    py::object now_ms = g["time"].attr("time")() * py::int_(1000);
    return now_ms < settles_at_ms;
}

// Once the server can no longer act on the create, a browser of its name is kept: it may be
// one made elsewhere since, and a deleted browser cannot come back.
void say_kept(const loom::Scope& g, const py::object& name, const py::list& ids) {
    g["logger"].attr("warning")(
        "Kept server browser \"%s\" (%s): an interrupted create of that name may have made it, "
        "but it was found only after the server's time to finish that create had passed, so it "
        "may as well be one made elsewhere. Delete it if you do not want it.",
        name, py::str(", ").attr("join")(ids));
}

}  // namespace

UndoStop undo_create_intent(const loom::Scope& g, const py::object& registry,
                            const py::object& intent_id, const py::object& name,
                            const py::object& known_ids, const py::object& settles_at_ms,
                            const py::object& found_id, IntentUndo& undone) {
    CreateIntents intents = create_intents_of(g, registry);
    undone = IntentUndo::done;
    if (!found_id.is_none()) {
        // Told apart in time already: no look decides again, but one renamed since (the user
        // took it for theirs) or held by a record now is left alone.
        loom::Outcome named =
            loom::try_call([&] { return unrecorded_server_browsers_named(g, registry, name); });
        if (named.failed()) {
            return keep_intent(intents, intent_id, named, true);
        }
        if (loom::contains(named.value(), found_id)) {
            UndoStop stop = delete_found(g, intents, intent_id, found_id, true);
            if (stop.stopped()) {
                return stop;
            }
            undone = IntentUndo::deleted;
        }
        return drop_intent(intents, intent_id);
    }
    // The listing shows the server at some moment between its asking and its answer: nothing
    // found keeps waiting if the server could still act when it was asked; a browser found is
    // the create's only if the answer came before the server's time was over.
    bool unsettled = before(g, settles_at_ms);
    loom::Outcome found =
        loom::try_call([&] { return unrecorded_server_browsers_named(g, registry, name); });
    if (found.failed()) {
        return keep_intent(intents, intent_id, found, true);
    }
    py::list ids;
    for (py::handle id : found.value()) {
        if (known_ids.is_none() || !loom::contains(known_ids, id)) {
            ids.append(id);
        }
    }
    if (py::len(ids) == 0 && unsettled) {
        // The server may still make it: the intent keeps the name until it can no longer.
        loom::Outcome let_go = loom::try_call([&] { intents.release(intent_id); });
        if (let_go.failed()) {
            let_go.log(g["logger"].attr("debug"), "Could not let go of the create of \"%s\"", name);
        }
        undone = IntentUndo::waiting;
        return {};
    }
    unsettled = unsettled && (py::len(ids) == 0 || before(g, settles_at_ms));
    if (known_ids.is_none() && py::len(ids) > 0) {
        // Any of them may be the user's own, there before the create asked.
        g["logger"].attr("warning")(
            "The server holds browsers named \"%s\" that this machine has no record of (%s); an "
            "interrupted create may have made one, but it could not tell which browsers of that "
            "name were there before, so none was deleted. \"browser list\" shows them; delete "
            "the one you do not want.",
            name, py::str(", ").attr("join")(ids));
    } else if (py::len(ids) > 0 && !unsettled) {
        say_kept(g, name, ids);
    } else if (py::len(ids) == 1) {
        UndoStop stop = delete_found(g, intents, intent_id, ids[0], false);
        if (stop.stopped()) {
            return stop;
        }
        undone = IntentUndo::deleted;
    } else if (py::len(ids) > 1) {
        // Never a guess: each of them may be the user's own.
        g["logger"].attr("warning")(
            "The server holds several browsers named \"%s\" that this machine has no record of "
            "(%s); the one an interrupted create made cannot be told apart, so none was "
            "deleted. \"browser list\" shows them; delete the one you do not want.",
            name, py::str(", ").attr("join")(ids));
    }
    return drop_intent(intents, intent_id);
}

void undo_interrupted_imports(const loom::Scope& g, const py::object& registry) {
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
    remove_stale_staging(g);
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
