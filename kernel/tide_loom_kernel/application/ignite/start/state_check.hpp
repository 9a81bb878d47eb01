// The start entry's state check (state_check.cpp).
#pragma once

#include "ignite.hpp"

namespace ignite {

// ALREADY_STARTING: a start of this browser is under way, worth trying again once it is over.
py::object already_starting(const loom::Scope& g);

// A refusal result (ALREADY_RUNNING, or ALREADY_STARTING, worth retrying), or None when the
// start of runtime `local` may go on. A RUNNING runtime whose browser process is gone is cleaned
// away first; a STARTING record on disk that no start can still own is cleared with what it
// launched that is proven its own, only with `clear_unfinished`: under the start's locks, where
// no other start of the runtime can be acting on it.
loom::Coro refuse_active_runtime(loom::Scope g, py::object self, py::object remote,
                                 py::object local, bool clear_unfinished);

}  // namespace ignite
