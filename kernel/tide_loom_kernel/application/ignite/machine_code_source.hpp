// Where a service's machine code comes from, for the work that needs it without a trace of it.
#pragma once

#include "ignite.hpp"

namespace ignite {

// The configured "machine_code", else the machine-code service's; RuntimeError when neither
// gives one.
loom::Coro obtain_machine_code(loom::Scope g, py::object service);

}  // namespace ignite
