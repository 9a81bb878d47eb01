// A server the commands cannot use, said one way by every command: one code (the kernel's
// SERVER_UNREACHABLE) and one line naming the variable to set, per cause.
#include "fleet.hpp"

namespace fleet {
namespace {

[[noreturn]] void raise_unreachable(const loom::Scope& g, const py::str& message) {
    py::object code = g.attr_or(g["KernelErrorCode"], "SERVER_UNREACHABLE", py::none());
    if (code.is_none()) {
        loom::raise(g["TideLoomCLIError"](message));
    }
    loom::raise(
        g["TideLoomCLIError"](message, "error_code"_a = code, "error_name"_a = code.attr("name")));
}

}  // namespace

py::object kernel_settings_of(const loom::Scope& g, py::handle settings) {
    py::object kernel_settings = g.host_extra("tide_loom_kernel.config", "KernelSettings");
    if (kernel_settings.is_none()) {
        return py::none();
    }
    // Settings the kernel cannot use are named where the manager is made, as they always are.
    loom::Outcome read = loom::try_call(
        [&] { return kernel_settings.attr("from_config")(settings.attr("kernel_config")()); });
    read.reraise_unless(g["ValueError"]);
    return read.failed() ? py::object(py::none()) : read.value();
}

void require_server_configured(const loom::Scope& g, py::handle settings) {
    py::object resolved = kernel_settings_of(g, settings);
    if (resolved.is_none() || loom::truthy(g.attr_or(resolved, "server_url", py::none()))) {
        return;
    }
    raise_unreachable(
        g, py::str("The tide-loom server address is not configured; set TIDE_LOOM_SERVER_URL."));
}

}  // namespace fleet
