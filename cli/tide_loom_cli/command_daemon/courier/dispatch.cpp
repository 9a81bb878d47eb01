// The two entry points the daemon calls and the common builder of failure responses.
#include "courier.hpp"

namespace courier {

// Turns text into a Python str and compares with Python ==, so a command such as "auth.poll"
// matches the table entry "auth.poll".
bool equals(const loom::Scope& g, const py::object& value, const char* text) {
    return value.equal(g.name(text));
}

// Looked up by name on each call, so a rebinding of CLIErrorCode in the module scope is seen.
py::object error_code(const loom::Scope& g, const char* member) {
    return g.attr(g["CLIErrorCode"], member);
}

// Goes through the module's registered _error_response, which passes the message and code on to
// the host's system_error_response.
py::object error_response(const loom::Scope& g, py::handle message, const char* member) {
    return g["_error_response"](message, "error_code"_a = error_code(g, member));
}

// For example, the prefix "Unknown proxy command: " and the command "proxy.nope" give "Unknown
// proxy command: proxy.nope".
py::str unknown_command(const char* prefix, const py::object& command) {
    return py::str(py::str(prefix) + loom::format_default(command));
}

namespace {

// Wraps the membership test in a Python bool, so the caller gets True or False and not some other
// truth value.
py::object supports_forwarded_command(loom::Scope g, py::object command) {
    return py::bool_(loom::contains(g["_FORWARDED_COMMANDS"], command));
}
LOOM_DEF("supports_forwarded_command", supports_forwarded_command,
         .params = {loom::arg("command").ann("str")}, .returns = "bool");

// The handler of the command's family; the first family that holds the command decides.
py::object dispatch(const loom::Scope& g, const py::object& command, const py::object& params) {
    // The families are tried in this order, so a name in more than one family goes to the first:
    // auth before proxy, proxy before system.
    if (loom::contains(g["_AUTH_COMMANDS"], command)) {
        return g["_handle_auth"](command, params);
    }
    // The host's own dictionary, so proxy commands it adds later are served too.
    if (loom::contains(g["PROXY_API_KEY_COMMANDS"], command)) {
        return g["_handle_proxy"](command, params);
    }
    if (loom::contains(g["_SYSTEM_COMMANDS"], command)) {
        return g["_handle_system"](command, params);
    }
    // stealth-extract has no family set here and is matched by plain equality.
    if (equals(g, command, "stealth-extract")) {
        return g["_handle_stealth_extract"](params);
    }
    // Builds the ErrorResponse directly, with error_name taken from cli_error_name, instead of
    // going through _error_response.
    py::object unsupported = error_code(g, "COMMAND_UNSUPPORTED");
    return g["ErrorResponse"]("error"_a = unknown_command("Unknown forwarded command: ", command),
                              "error_code"_a = unsupported,
                              "error_name"_a = g["cli_error_name"](unsupported));
}

// A params dict without "env" gives None here, so the overlay takes only the lock; the whole
// dispatch, handler included, runs inside the context manager.
py::object handle_forwarded_command(loom::Scope g, py::object command, py::object params) {
    py::object env = params.attr("get")("env");
    return loom::with(g["_temporary_env"](env),
                      [&](py::object) { return dispatch(g, command, params); });
}
LOOM_DEF("handle_forwarded_command", handle_forwarded_command,
         .params = {loom::arg("command").ann("str"), loom::arg("params").ann("dict")},
         .returns = "CliResponse");

py::object error_response_of(loom::Scope g, py::object error, py::object code) {
    return g["system_error_response"](error, "error_code"_a = code);
}
LOOM_DEF("_error_response", error_response_of,
         .params = {loom::arg("error").ann("str"),
                    loom::kw("error_code", error_code(g, "COMMAND_EXECUTION_FAILED"))
                        .ann("PackageErrorCode")},
         .returns = "ErrorResponse");

}  // namespace
}  // namespace courier
