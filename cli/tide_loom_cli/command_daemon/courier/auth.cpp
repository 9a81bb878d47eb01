// "auth.login", "auth.poll", "auth.set" and "auth.clear".
#include "courier.hpp"

namespace courier {
namespace {

// One auth command: its host call and the prefix of its unexpected failure's message.
struct AuthCommand {
    // Compared with the command by Python equality through find_command, so the first entry in
    // table order whose name matches wins.
    const char* name;
    // Gets the module scope and the request's params; of the four commands, only auth.set reads
    // the params.
    py::object (*run)(const loom::Scope& g, const py::object& params);
    // Given to the host's prefixed_error_mapper when run raises anything other than a ValueError.
    const char* failure_prefix;
};

const AuthCommand kAuthCommands[] = {
    {"auth.login",
     [](const loom::Scope& g, const py::object&) { return g["execute_auth_login"](); },
     "Failed to get login URLs"},
    {"auth.poll", [](const loom::Scope& g, const py::object&) { return g["execute_auth_poll"](); },
     "Poll failed"},
    {"auth.set",
     [](const loom::Scope& g, const py::object& params) {
         // A missing, None or empty api_key makes _required_command_str raise ValueError, which
         // handle_auth answers as CLI_INVALID_ARGUMENT instead of passing it through the mapper.
         py::object api_key = g["_required_command_str"](params, "api_key");
         return g["execute_auth_set"](api_key);
     },
     "Failed to save API key"},
    {"auth.clear",
     [](const loom::Scope& g, const py::object&) { return g["execute_auth_clear"](); },
     "Failed to remove API key"},
};

// Looks the command up again after a failure, so it needs no state from the guarded call; a
// command that matches no entry gets the generic prefix.
const char* failure_prefix(const loom::Scope& g, const py::object& command) {
    const AuthCommand* known = find_command(g, kAuthCommands, command);
    return known == nullptr ? "Auth command failed" : known->failure_prefix;
}

// Checks in a fixed order: a ValueError first, then any other failure, then a matched command's
// result, and only then the unknown-command answer.
py::object handle_auth(loom::Scope g, py::object command, py::object params) {
    // The comparisons are guarded too: what they raise is mapped like a command's failure.
    const AuthCommand* chosen = nullptr;
    loom::Outcome answered = loom::try_call([&]() -> py::object {
        chosen = find_command(g, kAuthCommands, command);
        return chosen == nullptr ? py::none() : chosen->run(g, params);
    });
    if (answered.failed_with(PyExc_ValueError)) {
        // The ValueError text goes out as it is, with no command prefix: for example, a missing
        // api_key yields "Missing parsed command parameter: api_key.".
        auto handling = answered.handling();
        return error_response(g, answered.message(), "CLI_INVALID_ARGUMENT");
    }
    if (answered.failed()) {
        auto handling = answered.handling();
        py::object mapper = g["prefixed_error_mapper"](failure_prefix(g, command));
        return mapper(answered.error());
    }
    // No failure and no match means the guarded call returned None for an unknown command; that
    // None is never sent back.
    if (chosen != nullptr) {
        return answered.value();
    }
    return error_response(g, unknown_command("Unknown auth command: ", command),
                          "COMMAND_UNSUPPORTED");
}
// Registered under the name "_handle_auth", which dispatch looks up in the module scope to call.
LOOM_DEF("_handle_auth", handle_auth,
         .params = {loom::arg("command").ann("str"), loom::arg("params").ann("dict")},
         .returns = "CliResponse");

}  // namespace
}  // namespace courier
