// Whether a pid read from a record is still the process a start launched. A number alone proves
// nothing once that process has gone: after a reboot any recorded pid may be a user's own
// process. A pid that cannot be proven is treated as gone: never signalled, never waited for.
#pragma once

#include "ignite.hpp"

namespace ignite {

// The process's start time where the host can read it (its process_util.process_start_time),
// else None. Recorded at launch, it tells the process from a later one that reused its pid.
py::object launch_start_time(const loom::Scope& g, py::handle pid);

// Sets `field` of `record` where the host's record has that field (start times are extras of
// our host's record).
void set_record_extra(const loom::Scope& g, const py::object& record, const char* field,
                      py::handle value);

// Whether `pid` is the process a start launched: by the start time recorded at its launch
// (`recorded_start`) where there is one and the host can read start times; otherwise by its
// command line, which must carry one of `marks` (texts the start gave it, None entries skipped)
// as a whole argument or as an option's value (`--name=mark`). Our own pid, and anything but a
// positive int, is never proven.
bool is_launched_process(const loom::Scope& g, py::handle pid, py::handle recorded_start,
                         const py::list& marks);

// Seconds the process has run where the host can tell (its process_util.process_age), else None.
py::object process_age(const loom::Scope& g, py::handle pid);

// What a gateway (or relay) the record names was given that its command line may carry: the
// runtime id (the gateway's log name when the browser runs under the server's id) and the
// gateway's IPC endpoint.
py::list helper_marks(const loom::Scope& g, const py::object& record);

}  // namespace ignite
