// Undoing a stealth create that stopped waiting for the server's answer: the server gives no
// creation tag, so the create's browser is told by its name and by time. What to do is decided
// from what the undo found, in one place (`decide`); the rest finds the facts and does it.
#include "commands/create.hpp"
#include "support/server_listing.hpp"

namespace fleet {
namespace {

// Where the server's time to act on the create stands at one moment.
enum class Window {
    open,     // the server may still act on it
    over,     // it can no longer
    doubted,  // the create's recorded times cannot be believed: counts as over
};

// What the undo found.
struct IntentFacts {
    // The account listed now is the create's: the same API key, or the listing holds a browser
    // only that key's account can (one it recorded, or one the create saw before it asked).
    bool same_account = true;
    bool noted = false;            // an earlier undo found the create's browser in time
    bool noted_listed = false;     // ... and it is still listed under the name, held by no record
    bool known = true;             // the create told which browsers of its name were there before
    Window before = Window::open;  // when the look began
    bool answered_in_time = true;  // the server may still act when the look's answer came
    Py_ssize_t found = 0;          // browsers of the name no record holds, not there before
};

enum class IntentAction {
    wait,             // nothing found while the server may still act: the intent stays
    delete_found,     // the one browser found in time is the create's
    delete_noted,     // the one an earlier undo found in time is, however late
    keep_unknowable,  // the create could not tell which were there before: each may be the user's
    keep_late,        // found once the server could no longer act: it may be made elsewhere
    keep_doubted,     // the create's times cannot be believed: it counts as finished
    keep_several,     // several found: the create's cannot be told apart
    keep_other_key,   // another key's create, this account not shown to be its
    leave_other_key,  // another key's create, nothing of it here: the intent stays for that key
    drop,             // nothing left to undo
    drop_doubted,     // nothing found, and the create's times cannot be believed
};

// The one decision of an intent's undo. Deletes only what is surely the create's: found while
// the server could act, alone of its name, in the create's own account.
IntentAction decide(const IntentFacts& f) {
    if (f.noted) {
        if (f.noted_listed) {
            return IntentAction::delete_noted;
        }
        // Renamed or recorded since (the user took it), or not this account's to judge.
        return f.same_account ? IntentAction::drop : IntentAction::leave_other_key;
    }
    if (!f.same_account) {
        return f.found > 0 ? IntentAction::keep_other_key : IntentAction::leave_other_key;
    }
    if (f.found == 0) {
        if (f.before == Window::open) {
            return IntentAction::wait;
        }
        return f.before == Window::doubted ? IntentAction::drop_doubted : IntentAction::drop;
    }
    if (!f.known) {
        return IntentAction::keep_unknowable;
    }
    if (f.before == Window::doubted) {
        return IntentAction::keep_doubted;
    }
    if (f.before == Window::over || !f.answered_in_time) {
        return IntentAction::keep_late;
    }
    return f.found == 1 ? IntentAction::delete_found : IntentAction::keep_several;
}

struct WindowReading {
    Window at = Window::over;
    py::object doubt = py::none();  // why the times cannot be believed (text)
};

// Where the create's window stands now, as the registry keeps it; over once the intent is gone.
WindowReading window_now(const loom::Scope& g, const CreateIntents& intents,
                         const py::object& intent_id) {
    py::object window = intents.window(intent_id);
    if (window.is_none()) {
        return {};
    }
    py::object state = window.attr("state")();
    if (loom::truthy(g.attr(state, "open"))) {
        return {Window::open};
    }
    py::object doubt = g.attr(state, "doubt");
    return doubt.is_none() ? WindowReading{} : WindowReading{Window::doubted, doubt};
}

// What one look at the account shows of the create's name.
struct Look {
    py::list unrecorded;  // ids of browsers of the name that no record holds
    py::set listed;       // every id the account lists
};

// Raises when the account could not be read whole.
Look look_at_account(const loom::Scope& g, const py::object& registry, const py::object& name) {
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
    Look look;
    for (const ServerItem& item : listing.items) {
        if (item.id.is_none()) {
            continue;
        }
        look.listed.add(item.id);
        if (item.name.equal(name) && registry.attr("get_browser")(item.id).is_none()) {
            look.unrecorded.append(item.id);
        }
    }
    return look;
}

bool lists_any(const Look& look, const py::object& ids) {
    if (ids.is_none()) {
        return false;
    }
    for (py::handle id : ids) {
        if (loom::contains(look.listed, id)) {
            return true;
        }
    }
    return false;
}

// Whether the account listed now is the one the create asked in: the same key, or a browser
// of that key's account (its records, what the create saw before, what an undo found) is listed.
bool same_account(const loom::Scope& g, const py::object& registry, const CreateIntent& intent,
                  const Look& look) {
    if (intent.key_hash.is_none() || intent.key_hash.equal(g["_current_api_key_hash"]())) {
        return true;
    }
    if (lists_any(look, intent.known_ids) ||
        (!intent.found_id.is_none() && loom::contains(look.listed, intent.found_id))) {
        return true;
    }
    py::list recorded;
    for (py::handle record :
         registry.attr("list_browsers_by_type")(g["BrowserType"].attr("STEALTH"))) {
        if (g.attr(record, "api_key_hash").equal(intent.key_hash)) {
            recorded.append(g.attr(record, "id"));
        }
    }
    return lists_any(look, recorded);
}

// Stops an intent's undo: the intent stays for the next command, its owner lock goes.
UndoStop keep_intent(const CreateIntents& intents, const py::object& intent_id,
                     const loom::Outcome& failed, bool at_server) {
    loom::try_call([&] {
        intents.release(intent_id);
    }).drop("releasing the claim on create intent %s", intent_id);
    return {failed.message(), at_server};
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
        return drop_intent(intents, intent_id);
    }
    if (!noted && !intents.note_found.is_none()) {
        loom::try_call([&] {
            intents.note_found(intent_id, remote_browser_id);
        }).drop("noting the server browser of create %s", intent_id);
    }
    return keep_intent(intents, intent_id, removed, true);
}

// The one line said of browsers kept (or of a create whose times cannot be believed).
void say_kept(const loom::Scope& g, IntentAction action, const py::object& name,
              const py::list& ids, const py::object& doubt) {
    py::str named = py::str(", ").attr("join")(ids);
    py::object warning = g["logger"].attr("warning");
    switch (action) {
        case IntentAction::keep_unknowable:
            // Any of them may be the user's own, there before the create asked.
            warning(
                "The server holds browsers named \"%s\" that this machine has no record of (%s); "
                "an interrupted create may have made one, but it could not tell which browsers "
                "of that name were there before, so none was deleted. \"browser list\" shows "
                "them; delete the one you do not want.",
                name, named);
            return;
        case IntentAction::keep_late:
            // A deleted browser cannot come back: one found late may be made elsewhere.
            warning(
                "Kept server browser \"%s\" (%s): an interrupted create of that name may have "
                "made it, but it was found only after the server's time to finish that create "
                "had passed, so it may as well be one made elsewhere. Delete it if you do not "
                "want it.",
                name, named);
            return;
        case IntentAction::keep_doubted:
            warning(
                "Kept server browser \"%s\" (%s): an interrupted create of that name may have "
                "made it, but the times that create recorded cannot be believed (%s: the "
                "system clock was changed, or its record was), so it counts as finished. Delete "
                "it if you do not want it.",
                name, named, doubt);
            return;
        case IntentAction::keep_several:
            // Never a guess: each of them may be the user's own.
            warning(
                "The server holds several browsers named \"%s\" that this machine has no record "
                "of (%s); the one an interrupted create made cannot be told apart, so none was "
                "deleted. \"browser list\" shows them; delete the one you do not want.",
                name, named);
            return;
        case IntentAction::keep_other_key:
            warning(
                "Kept server browser \"%s\" (%s) as yours, though an interrupted create of that "
                "name under another API key may have made it: if that key is of this account, "
                "delete it if you do not want it.",
                name, named);
            return;
        case IntentAction::drop_doubted:
            warning(
                "The interrupted create of browser \"%s\" recorded times that cannot be believed "
                "(%s: the system clock was changed, or its record was), so it counts as "
                "finished: a browser of that name the server shows later is kept as yours.",
                name, doubt);
            return;
        default:
            return;
    }
}

// The intent's browsers found now: those of its name no record holds, less those there before.
py::list new_ids(const Look& look, const py::object& known_ids) {
    py::list ids;
    for (py::handle id : look.unrecorded) {
        if (known_ids.is_none() || !loom::contains(known_ids, id)) {
            ids.append(id);
        }
    }
    return ids;
}

}  // namespace

UndoStop undo_create_intent(const loom::Scope& g, const py::object& registry,
                            const CreateIntent& intent, IntentUndo& undone) {
    CreateIntents intents = create_intents_of(g, registry);
    undone = IntentUndo::done;
    if (g["_current_api_key_hash"]().is_none()) {
        // No key to ask the server with: the intent stays for a command that has one.
        loom::try_call([&] {
            intents.release(intent.id);
        }).drop("letting go of the create of \"%s\"", intent.name);
        undone = IntentUndo::waiting;
        return {};
    }
    // The listing shows the server at some moment between its asking and its answer: nothing
    // found keeps waiting if the server could still act when it was asked; a browser found is
    // the create's only if the answer came before the server's time was over.
    WindowReading before;
    WindowReading after;
    Look look;
    loom::Outcome looked = loom::try_call([&] {
        before = window_now(g, intents, intent.id);
        look = look_at_account(g, registry, intent.name);
        after = window_now(g, intents, intent.id);
    });
    if (looked.failed()) {
        return keep_intent(intents, intent.id, looked, true);
    }
    py::list ids = new_ids(look, intent.known_ids);
    IntentFacts facts;
    facts.same_account = same_account(g, registry, intent, look);
    facts.noted = !intent.found_id.is_none();
    facts.noted_listed = facts.noted && loom::contains(look.unrecorded, intent.found_id);
    facts.known = !intent.known_ids.is_none();
    facts.before = before.at;
    facts.answered_in_time = before.at == Window::open && after.at == Window::open;
    facts.found = py::len(ids);
    IntentAction action = decide(facts);
    switch (action) {
        case IntentAction::wait:
        case IntentAction::leave_other_key:
        case IntentAction::keep_other_key: {
            say_kept(g, action, intent.name, ids, before.doubt);
            // The intent stays: the server may still make its browser, or it is another key's.
            loom::try_call([&] {
                intents.release(intent.id);
            }).drop("letting go of the create of \"%s\"", intent.name);
            undone = IntentUndo::waiting;
            return {};
        }
        case IntentAction::delete_found:
        case IntentAction::delete_noted: {
            bool noted = action == IntentAction::delete_noted;
            UndoStop stop =
                delete_found(g, intents, intent.id, noted ? intent.found_id : ids[0], noted);
            if (!stop.stopped()) {
                undone = IntentUndo::deleted;
            }
            return stop;
        }
        default:
            say_kept(g, action, intent.name, ids, before.doubt);
            return drop_intent(intents, intent.id);
    }
}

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
    for (py::handle claimed_intent : claimed.value()) {
        CreateIntent intent{claimed_intent["intent_id"], claimed_intent["name"],
                            claimed_intent["api_key_hash"], claimed_intent["known_server_ids"],
                            claimed_intent["found_server_id"]};
        IntentUndo undone = IntentUndo::done;
        UndoStop stop = undo_create_intent(g, registry, intent, undone);
        if (stop.stopped()) {
            g["logger"].attr("warning")(
                "Could not undo the interrupted creation of browser \"%s\"; the next tide-loom "
                "command will retry the undo. Reason: %s",
                intent.name, stop.reason);
        } else if (undone == IntentUndo::deleted) {
            g["logger"].attr("warning")(
                "Removed browser \"%s\": its creation was interrupted before the server's "
                "answer was recorded. Create it again.",
                intent.name);
        }
    }
    return true;
}

}  // namespace fleet
