// Whether a pid read from a record is still the process a start launched. A number alone proves
// nothing once that process has gone: after a reboot any recorded pid may be a user's own
// process. A pid that cannot be proven is treated as gone: never signalled, never waited for.
#pragma once

#include "ignite.hpp"

namespace ignite {

// What proves a recorded pid to be the process a start launched.
struct ProcessProof {
    // The start time recorded at its launch; None where none was.
    py::object started;
    // Whether the record keeps a start time for this process (our host's records do for the
    // kernel and the gateway). Where it does and the host reads start times, only the start
    // time proves it: a record without one (an earlier build's) proves nothing.
    bool start_kept;
    // Texts the start gave it, one of which its command line carries as an option's value
    // (`--name=mark` or `--name mark`): the proof where start times cannot be read. None
    // entries are skipped.
    py::list marks;
};

// Whether `pid` can name one process other than ours: only a positive int does (0 and below
// address process groups, a bool would pass for 1; our own pid is the service itself).
bool names_another_process(const loom::Scope& g, py::handle pid);

// The proof of a record's gateway: its recorded start time, else the runtime id (the gateway's
// log name when the browser runs under the server's id) or its IPC endpoint on its command line.
ProcessProof gateway_proof(const loom::Scope& g, const py::object& record);

// The proof of a record's relay: the gateway's marks (no start time is recorded for it).
ProcessProof relay_proof(const loom::Scope& g, const py::object& record);

// The process's start time where the host can read it (its process_util.process_start_time),
// else None. Recorded at launch, it tells the process from a later one that reused its pid.
py::object launch_start_time(const loom::Scope& g, py::handle pid);

// Sets `field` of `record` where the host's record has that field (start times are extras of
// our host's record).
void set_record_extra(const loom::Scope& g, const py::object& record, const char* field,
                      py::handle value);

// Whether the host's record has `field` (start times are extras of our host's record).
bool record_has(const loom::Scope& g, const py::object& record, const char* field);

// Whether `pid` is the process a start launched, by `proof`. Our own pid, and anything but a
// positive int, is never proven.
bool is_launched_process(const loom::Scope& g, py::handle pid, const ProcessProof& proof);

// Seconds the process has run: as the host tells (its process_util.process_age), else as /proc
// tells; None where neither can.
py::object process_age(const loom::Scope& g, py::handle pid);

}  // namespace ignite
