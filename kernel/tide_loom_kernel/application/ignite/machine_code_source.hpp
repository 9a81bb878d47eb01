// Where a service's machine code comes from: one step for a start, a prefetch and a restart.
#pragma once

#include "ignite.hpp"

namespace ignite {

// The configured "machine_code", else the machine-code service's; RuntimeError when neither
// gives one. With a browser id (not None), the call to the service is traced under it (never the
// code itself).
loom::Coro obtain_machine_code(loom::Scope g, py::object service, py::object traced_browser_id);

// The machine code after a kernel install: the machine-code service's, else (no service, or
// one that gives none) the configured "machine_code"; RuntimeError when neither gives one.
loom::Coro refreshed_machine_code(loom::Scope g, py::object service);

}  // namespace ignite
