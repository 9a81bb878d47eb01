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

// Whether the server's refusal says that the browser itself is gone: the kernel's not-found
// code where the kernel has one, or a message that says the browser (not something else) does
// not exist or is not found. Any other refusal keeps the local record.
bool says_browser_not_found(const loom::Scope& g, py::handle error, py::handle browser_id) {
    py::object not_found = attr_or_none(g, g["KernelErrorCode"], "SERVER_BROWSER_NOT_FOUND");
    py::object code = attr_or_none(g, error, "error_code");
    if (!not_found.is_none() && !code.is_none() && not_found.equal(code)) {
        return true;
    }
    py::str message = loom::lower(loom::to_str(g["getattr"](error, "message", "")));
    py::str id = loom::lower(loom::to_str(browser_id));
    for (const py::object& subject : {py::object(py::str("browser")), py::str("browser ") + id,
                                      py::str("browser \"") + id + py::str("\"")}) {
        for (const char* verdict : {" not found", " does not exist"}) {
            if (loom::contains(message, subject + py::str(verdict))) {
                return true;
            }
        }
    }
    return false;
}

void raise_server_refusal(const loom::Scope& g, py::handle error) {
    if (error.is_none()) {
        loom::raise(g["RegistryKernelBridgeError"]("Unknown kernel error"));
    }
    py::object code = kernel_error_code(g, g.attr(error, "error_code"));
    loom::raise(g["TideLoomCLIError"](g.attr(error, "message"), "error_code"_a = code,
                                      "error_name"_a = g.attr(error, "name")));
}

}  // namespace fleet
