// What one pass of the locked open pipeline knows, shared by its steps and its failure handling,
// in a state object the garbage collector sees.
#pragma once

#include <utility>

#include "portal.hpp"

namespace portal {

struct OpenAttempt : loom::State {
    OpenAttempt(loom::Scope scope, py::object request) : State(std::move(scope)) {
        params = std::move(request);
        session_name = py::str("");
    }

    loom::Ref params;  // the daemon's request, never changed
    loom::Ref total_start;
    loom::Ref session_name;  // empty until read from the request
    loom::Ref open_params;   // None until parsed; the "fresh" copy once the reuse check made one
    loom::Ref browser_key;   // None until computed
    loom::Ref lock_start;
    loom::Ref browser_lock;  // None until held
    loom::Ref registry;      // the handle that made the pending mark

    // The pending mark is made and neither its running nor its failed mark yet.
    bool pending_mark = false;
    // The failure came out of the session-server step (launcher or IPC exchange).
    bool in_session_server = false;
};
using Attempt = loom::StateRef<OpenAttempt>;

// The failure mapping of a pass: the command-side result for the Exception `error`, or `error`
// raised again when it is none of the mapped kinds.
loom::Coro map_open_failure(Attempt f, py::object error);

// The failed open recorded in `registry` (a new handle when none), then the session reconciled
// with `key`; each one's failure is logged as a warning and goes no further.
loom::Coro record_and_reconcile(Attempt f, py::object registry, py::object key, py::object message);

// After a cancellation (or a closed frame) between the pending mark and its outcome: the failed
// mark now and the reconciliation in the background, errors logged and dropped.
void abandon_cancelled_open(const Attempt& f);

}  // namespace portal
