// Whether a pid read from a record is still the process a start launched. A number alone proves
// nothing once that process has gone: after a reboot any recorded pid may be a user's own
// process. A pid that cannot be proven is treated as gone: never signalled, never waited for.
#pragma once

#include "ignite.hpp"

namespace ignite {

// What proves a recorded pid to be the process a start launched.
struct ProcessProof {
    // The start time recorded at its launch; None where none was (an earlier build's record, or
    // a host that reads none). Where it was and the host reads start times, only it proves.
    py::object started;
    // Texts the start gave it, one of which its command line carries as an option's value
    // (`--name=mark` or `--name mark`): the proof where no start time can be compared. None
    // entries are skipped.
    py::list marks;
    // The boot the record was written in (None where the record keeps none): a record of an
    // earlier boot proves nothing, every process it named has gone.
    py::object boot;
    // The Unix socket the start gave the process to serve (its IPC endpoint, unique to the
    // start: a path or an abstract name), or None: a process holding a socket bound there is the
    // one launched, on any host, whatever its command line holds.
    py::object endpoint;
};

// Whether `pid` can name one process other than ours: only a positive int does (0 and below
// address process groups, a bool would pass for 1; our own pid is the service itself).
bool names_another_process(const loom::Scope& g, py::handle pid);

// The proof of a record's gateway: its recorded start time, else its IPC endpoint, held as a
// bound socket or on its command line. Not its log name: every run of the server's browser
// shares that.
ProcessProof gateway_proof(const loom::Scope& g, const py::object& record);

// The proof of a record's relay: the gateway's, less the start time (none is recorded for it).
ProcessProof relay_proof(const loom::Scope& g, const py::object& record);

// The proof of a record's kernel: its recorded start time, else its profile directory
// (`profile_dir`, which the kernel always carries as an option's value) or its IPC endpoint on
// its command line.
ProcessProof kernel_proof(const loom::Scope& g, const py::object& record, py::handle profile_dir);

// A proof as one Python value, for a coroutine to keep across its waits, and back.
py::object proof_value(const ProcessProof& proof);
ProcessProof proof_of_value(py::handle value);

// This boot's id (/proc/sys/kernel/random/boot_id), recorded beside the start times; None where
// it cannot be read.
py::object current_boot_id(const loom::Scope& g);

// The process's start time where the host can read it (its process_util.process_start_time),
// else None. Recorded at launch, it tells the process from a later one that reused its pid.
py::object launch_start_time(const loom::Scope& g, py::handle pid);

// Sets `field` of `record` where the host's record has that field (start times are extras of
// our host's record).
void set_record_extra(const loom::Scope& g, const py::object& record, const char* field,
                      py::handle value);

// Whether `pid` is the process a start launched, by `proof`. Our own pid, and anything but a
// positive int, is never proven.
bool is_launched_process(const loom::Scope& g, py::handle pid, const ProcessProof& proof);

// Why the running `pid` is proven not to be the process a start launched, as a short text for a
// log record; None where it may be. What holds on any host proves: a record of an earlier boot,
// a start time other than the recorded one. Another user's process, or a readable command line
// without any mark, proves only `with_launcher_marks`: where the host vouches that every process
// it launches runs as this user and carries its marks (elsewhere a host may drop privileges, or
// leave the marks off the command line).
py::object why_not_launched(const loom::Scope& g, py::handle pid, const ProcessProof& proof,
                            bool with_launcher_marks);

// The name of the program `pid` runs now (its command line's first word, less its folder), fit
// for a message: a plain name only; None where it cannot be read or is none.
py::object program_name(const loom::Scope& g, py::handle pid);

// Seconds the process has run: as the host tells (its process_util.process_age), else as /proc
// tells; None where neither can.
py::object process_age(const loom::Scope& g, py::handle pid);

}  // namespace ignite
