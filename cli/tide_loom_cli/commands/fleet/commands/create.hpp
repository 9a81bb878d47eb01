// What the create body shares with its source-profile import stage, and what the commands that
// work on one browser call first about that browser's create when it was interrupted.
#pragma once

#include "fleet.hpp"
#include "support/host_extras.hpp"

namespace fleet {

// What an import leaves on disk for browser `browser_id` of `type`: the copy it staged beside
// the profile directory (where our host can find it), then the profile directory it writes
// into. Raises what the removal raises.
void remove_import_leftovers(const loom::Scope& g, const py::object& browser_id,
                             const py::object& type);

// Where an undo stopped: nowhere (the record and its mark are gone), or at the server's delete
// or the record's removal, with the reason.
struct UndoStop {
    py::object reason = py::none();
    bool at_server = false;
    bool stopped() const { return !reason.is_none(); }
};

// What the undo of a create's intent did about the server browser the create may have made.
enum class IntentUndo {
    done,     // nothing of the create's found; the intent is gone
    deleted,  // the create's browser deleted; the intent is gone
    waiting,  // nothing found yet while the server may still act: the intent stays
};

// A stealth create recorded before it asked the server, as its undo reads it.
struct CreateIntent {
    py::object id;
    py::object name;
    py::object key_hash = py::none();   // the API key's hash it asked with
    py::object known_ids = py::none();  // its name's server browsers before; none: not told
    py::object found_id = py::none();   // its browser an earlier undo could not delete
};

// Undoes the stealth create `intent` that may have made a server browser whose id it never
// learnt. While the server may still act on it (the registry keeps that window), the one
// server browser of its name that no record holds and that was not there before the create
// asked is the create's and is deleted; with none found yet the intent stays. Once the server
// can no longer act, or where the create's recorded times cannot be believed, nothing is
// deleted: such a browser is kept, said in one line, and the intent goes. Where the create
// could not tell what was there before, nothing is deleted. A browser an earlier undo found in
// time but could not delete is deleted whenever the undo is retried, unless it was renamed or
// a record holds it meanwhile. Another API key's create is undone only where the account
// listed shows itself as that key's; otherwise what it may have made is named and kept, and
// the intent stays for its key. Where it stopped (the intent then stays, its owner lock let go,
// for the next command); what it did goes to `undone`.
UndoStop undo_create_intent(const loom::Scope& g, const py::object& registry,
                            const CreateIntent& intent, IntentUndo& undone);

// Undoes the creates killed while they waited for the server's answer, or that gave up
// waiting. False where the registry could not be read for them (said in one warning).
bool undo_interrupted_server_creates(const loom::Scope& g, const py::object& registry);

// The new browser as the create body left it: the import stage reads and undoes these.
struct CreatedBrowser {
    py::object type;               // the BrowserType member
    py::object registry;           // the open registry
    py::object browser;            // the new record
    py::object remote_browser_id;  // the server's id as text, or none
    ImportMarks marks;
};

// The import's counts and warnings, all none when no import ran.
struct ImportedData {
    py::object cookies = py::none();
    py::object ls_domains = py::none();
    py::object warnings = py::none();
};

// Deletes the browser on the server through the kernel's manager; a browser the server no
// longer has counts as deleted. Raises what the way there raises, and RegistryKernelBridgeError
// with the server's message when the server refuses.
void delete_server_browser(const loom::Scope& g, const py::object& remote_browser_id);

// Inner `_rollback_created_browser_after_import_failure()` of the create body (g is the body's
// scope): the server browser, the import's staged copy and the profile directory, then the
// record with its mark, each step logged and passed over when it fails.
py::object import_rollback(const loom::Scope& g, const CreatedBrowser& created);

// Undoes what a create made, in the reverse of the order it was made: the server browser, the
// import's staged copy, the profile directory, then the record and its mark, so a command
// killed meanwhile leaves the mark for the next one. Each step is safe to repeat. Where the
// registry keeps marks, a server that refuses the delete (or a record that cannot be removed)
// stops the undo there: the record and its mark stay, the owner lock goes, and the next
// command retries. Where it keeps none, each failed step is logged and passed over.
UndoStop undo_create(const loom::Scope& g, const CreatedBrowser& created);

// Seeds the new browser from `source_profile` under the browser's operations lock; on any
// failure, a record removed meanwhile by another command among them, calls `rollback` and
// raises.
ImportedData import_source_profile(const loom::Scope& g, const CreatedBrowser& created,
                                   const py::object& source_profile, const py::object& rollback);

// Undoes every browser whose creation died before its source-profile import finished (the
// registry hands each to one caller).
void undo_interrupted_creates(const loom::Scope& g, const py::object& registry);

// Removes the copies that killed imports staged for any browser, then the browser folders the
// registry let go; our host's sweep, none without it. `say_kept`: the marked folders it keeps
// for want of proof are said, once (by `browser list`, after its sync).
void remove_stale_leftovers(const loom::Scope& g, bool say_kept);

// Both, for `browser create`; `browser list` syncs in between, so that the sweep sees the
// server's browsers recorded.
void undo_interrupted_imports(const loom::Scope& g, const py::object& registry);

// For a command about to work on browser `browser_id`: its create undone first when it was
// interrupted. The undone record, or none when its create was not interrupted;
// RegistryBrowserRunningError while another command still creates it, and the error of the step
// that stopped an undo (the browser then stays for the next command).
py::object undo_interrupted_create(const loom::Scope& g, const py::object& registry,
                                   const py::object& browser_id);

// The same for a command that cannot go on without the browser: after an undo it raises
// RegistryBrowserNotFoundError saying why the browser is gone.
void require_create_finished(const loom::Scope& g, const py::object& registry,
                             const py::object& browser_id);

}  // namespace fleet
