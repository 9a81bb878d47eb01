// The kernel's browser start service: the definitions each source file adds to the module
// body, in the order the body runs them.
#pragma once

#include "loom/loom.hpp"

namespace ignite {
namespace py = pybind11;

// Host imports and module constants.
void bind_imports(loom::Module& m);
void bind_constants(loom::Module& m);

// Failure results and the start trace.
void def_print_debug(loom::Module& m);
void def_fail(loom::Module& m);
void def_redact_for_log(loom::Module& m);

// Proxy choice of one start.
void def_proxy_launch_settings(loom::Module& m);

// The start service class.
void def_ignite_service(loom::Module& m);
void def_init(loom::ClassBody& c);

}  // namespace ignite
