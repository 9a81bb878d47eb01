// Module body of tide_loom_kernel.application.ignite: host imports, constants, then the
// functions and classes in definition order.
#include "ignite.hpp"

namespace ignite {
namespace {

constexpr const char* kDoc =
    "IgniteService - implements the remote browser start flow.\n"
    "\n"
    "Orchestrates the browser start sequence: validate state, acquire lock, fetch\n"
    "remote start-config, launch kernel, wait for IPC start event.\n";

void body(loom::Module& m) {
    m.bind("__doc__", py::str(kDoc));
    bind_imports(m);
    bind_constants(m);

    def_print_debug(m);
    def_fail(m);
    def_proxy_launch_settings(m);
    def_redact_for_log(m);
    def_ignite_service(m);
}

}  // namespace
}  // namespace ignite

LOOM_MODULE(ignite, "kernel/tide_loom_kernel/application/ignite/module.cpp", ignite::body)
