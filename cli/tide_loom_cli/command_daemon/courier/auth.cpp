// "auth.login", "auth.poll", "auth.set" and "auth.clear".
#include "courier.hpp"

namespace courier {
namespace {

// The prefix of an unexpected failure's message, per command.
const char* failure_prefix(const loom::Scope& g, const py::object& command) {
    if (equals(g, command, "auth.login")) {
        return "Failed to get login URLs";
    }
    if (equals(g, command, "auth.poll")) {
        return "Poll failed";
    }
    if (equals(g, command, "auth.set")) {
        return "Failed to save API key";
    }
    if (equals(g, command, "auth.clear")) {
        return "Failed to remove API key";
    }
    return "Auth command failed";
}

py::object handle_auth(loom::Scope g, py::object command, py::object params) {
    bool matched = true;
    loom::Outcome answered = loom::try_call([&]() -> py::object {
        if (equals(g, command, "auth.login")) {
            return g["execute_auth_login"]();
        }
        if (equals(g, command, "auth.poll")) {
            return g["execute_auth_poll"]();
        }
        if (equals(g, command, "auth.set")) {
            py::object api_key = g["_required_command_str"](params, "api_key");
            return g["execute_auth_set"](api_key);
        }
        if (equals(g, command, "auth.clear")) {
            return g["execute_auth_clear"]();
        }
        matched = false;
        return py::none();
    });
    if (answered.failed_with(PyExc_ValueError)) {
        auto handling = answered.handling();
        return error_response(g, answered.message(), "CLI_INVALID_ARGUMENT");
    }
    if (answered.failed()) {
        auto handling = answered.handling();
        py::object mapper = g["prefixed_error_mapper"](failure_prefix(g, command));
        return mapper(answered.error());
    }
    if (matched) {
        return answered.value();
    }
    return error_response(g, unknown_command("Unknown auth command: ", command),
                          "COMMAND_UNSUPPORTED");
}
LOOM_DEF("_handle_auth", handle_auth,
         .params = {loom::arg("command").ann("str"), loom::arg("params").ann("dict")},
         .returns = "CliResponse");

}  // namespace
}  // namespace courier
