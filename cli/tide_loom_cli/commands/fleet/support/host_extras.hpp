// What our host offers the group beyond the documented host calls, each with the documented
// host's way as fallback where the host lacks it.
#pragma once

#include "fleet.hpp"

namespace fleet {

// The browser's operations lock (a context manager): one command at a time works on a
// browser's profile. `ops_lock` waits for it as `browser import-profile` does; the other form,
// for a command that must not wait for an import or a create to end (a delete), is refused
// where our host can do that (once a holder of a moment, a sweep, had the time to let go), and
// waits where the host has only the import's lock. Where the host has no such lock (a
// documented host gives it to the import alone), neither locks anything.
py::object ops_lock(const loom::Scope& g, const py::object& browser_id);
// Whether a command refused a busy browser first waits out a holder of a moment (a sweep).
enum class BriefHolds { wait_out, refuse };
py::object ops_lock_refusing_busy(const loom::Scope& g, const py::object& browser_id,
                                  BriefHolds brief_holds);
// Raises, before a command does any work that will need the lock, when the operations lock
// cannot be taken here (its folder is no folder, its file system keeps no locks); our host
// checks that, a documented host does not.
void require_ops_locks(const loom::Scope& g);

// Raises the import's own refusal (RegistryProfileImportFailedError) before anything is made
// when an import into a new browser of `type` would be refused for the folder that holds the
// browsers' profiles: a link others may write to, which our host neither writes nor removes
// through. A host that does not say refuses at the import itself.
void require_profiles_folder_usable(const loom::Scope& g, const py::object& type);

// Removes the profile browser `browser_id` of `type` keeps on disk where the host offers that
// (our host removes it without following links, a stealth browser's included); false where it
// does not, and the caller's own way applies. Raises what the removal raises.
bool remove_profile_through_host(const loom::Scope& g, const py::object& browser_id,
                                 const py::object& type);

// Drops a deleted browser's rows from the daemon's session registry (their proxy URLs may hold
// a password), where the host offers that.
void forget_session_rows(const loom::Scope& g, const py::object& browser_id);

// `create_unfinished(id)` of our registry: whether a create of the browser has not finished (its
// profile import under way, or interrupted and not yet undone); none where the registry keeps
// no such mark.
py::object create_unfinished_of(const loom::Scope& g, const py::object& registry);

// `get_browser(browser_id)` of our kernel's browser manager `km`, the server's answer for one
// browser; none where the manager offers no such read (the documented one lists only).
py::object single_browser_read_of(const loom::Scope& g, const py::object& km);

// The marks our registry keeps for creates waiting on their profile import (a documented registry
// has none), looked up once per command. With them a create killed mid-import is undone by the
// next command, and a create still at work is left alone wherever it runs; without them a
// create is the plain one.
struct ImportMarks {
    py::object finish = py::none();     // finish_import(id): the import is done
    py::object claim_all = py::none();  // claim_interrupted_imports(): dead creators' records
    py::object claim_one = py::none();  // claim_interrupted_import(id): one, or none; busy
    py::object release = py::none();    // release_claim(id): an undo left for the next command
    bool offered() const {
        return !finish.is_none() && !claim_all.is_none() && !claim_one.is_none() &&
               !release.is_none();
    }
};
ImportMarks import_marks_of(const loom::Scope& g, const py::object& registry);

// What our registry offers for stealth creates waiting for the server's answer (a documented
// registry has none): the create is recorded before the server is asked, so one killed while
// it waits is undone by the next command; without them the server is asked first.
struct CreateIntents {
    py::object begin = py::none();      // begin_create(name=, api_key_hash=, known_server_ids=)
    py::object abandon = py::none();    // abandon_create(intent): nothing left on the server
    py::object claim_all = py::none();  // claim_interrupted_creates(): dead creators' intents
    py::object release = py::none();    // release_claim(intent): left for the next command
    // create_window(intent): when the server may still act on the create (its `state()`:
    // `open`, `doubt`), none once the intent is gone.
    py::object window = py::none();
    // note_create_found(intent, server_id): the create's browser an undo could not delete; none
    // where the registry keeps no such note (a retry after the server's time then keeps it).
    py::object note_found = py::none();
    bool offered() const {
        return !begin.is_none() && !abandon.is_none() && !claim_all.is_none() &&
               !release.is_none() && !window.is_none();
    }
};
CreateIntents create_intents_of(const loom::Scope& g, const py::object& registry);

}  // namespace fleet
