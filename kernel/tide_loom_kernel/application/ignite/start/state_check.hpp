// The start entry's state check (state_check.cpp).
#pragma once

#include "ignite.hpp"

namespace ignite {

// ALREADY_STARTING: a start of this browser is under way, worth trying again once it is over.
py::object already_starting(const loom::Scope& g);

// What the state check does with the record of a start that no start can still own: leaves it
// (the check before the start's locks, where another start of the runtime may be acting on it)
// or clears it, with what it launched that is proven its own (the check under those locks).
enum class UnfinishedStart { kLeave, kClear };

// A refusal result (ALREADY_RUNNING, or ALREADY_STARTING, worth retrying), or None when the
// start of runtime `local` may go on. A RUNNING runtime whose browser process is gone is cleaned
// away first; a STARTING record on disk that no start can still own is handled as `unfinished`
// says.
loom::Coro refuse_active_runtime(loom::Scope g, py::object self, py::object remote,
                                 py::object local, UnfinishedStart unfinished);

}  // namespace ignite
