// Signalling a recorded pid only while it is the process proven: it is held by a pid descriptor
// taken before its proof, and every signal goes through that descriptor, so a number that passes
// to another process meanwhile (during the wait between SIGTERM and SIGKILL too) is never
// signalled. Where the host has no pid descriptors, the pid is signalled by its number, each
// signal right after the proof is taken again.
#pragma once

#include "processes/process_proof.hpp"

namespace ignite {

// Whether `pid` is proven by `proof`; while it is, `pidfd` holds its pid descriptor (None where
// the host has none) until released. Nothing is held when it is not proven.
bool hold_launched_process(const loom::Scope& g, py::handle pid, const ProcessProof& proof,
                           py::object& pidfd);

// The same for a coroutine, which keeps what it holds in a loom::Local: (its pid descriptor,
// its proof) while `pid` is proven, () when it is not.
py::object held_launched_process(const loom::Scope& g, py::handle pid, const ProcessProof& proof);

// Sends `signum` to the held process (by number where `pidfd` is None); raises as os.kill does.
void signal_held_process(const loom::Scope& g, py::handle pid, py::handle pidfd, py::handle signum);

// Closes the pid descriptor a proof holds, if any.
void release_held_process(const loom::Scope& g, py::handle pidfd);

// Ends the process `held` (what held_launched_process returned for `pid`): SIGTERM and SIGCONT
// (a stopped process acts on nothing else), then SIGKILL when it is still there after 5 s, through
// its pid descriptor, which is released on every path. Without one, by its number, each signal only
// while its proof still holds (a process that took the pid during the wait is left alone).
loom::Coro end_held_process(loom::Scope g, py::object pid, py::object held);

}  // namespace ignite
