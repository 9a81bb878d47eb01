// A server's refusal of a browser change, reported to the user in the kernel's own words.
#include "fleet.hpp"

namespace fleet {
namespace {

// A code the kernel does not know keeps the refusal reportable under the generic command
// failure code.
py::object kernel_error_code(const loom::Scope& g, const py::object& code) {
    loom::Outcome known = loom::try_call([&] { return g["KernelErrorCode"](code); });
    known.reraise_unless(g["ValueError"]);
    if (known.failed()) {
        return g["CLIErrorCode"].attr("COMMAND_EXECUTION_FAILED");
    }
    return known.value();
}

}  // namespace

void raise_server_refusal(const loom::Scope& g, py::handle error) {
    if (error.is_none()) {
        loom::raise(g["RegistryKernelBridgeError"]("Unknown kernel error"));
    }
    py::object code = kernel_error_code(g, g.attr(error, "error_code"));
    loom::raise(g["TideLoomCLIError"](g.attr(error, "message"), "error_code"_a = code,
                                      "error_name"_a = g.attr(error, "name")));
}

}  // namespace fleet
