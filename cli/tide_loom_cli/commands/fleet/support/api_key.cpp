// Which API key the command side holds: the gate before server calls and the key's hash. Every
// reader takes the stored key first and the environment's second, as the kernel's settings do,
// so the server is always asked with the key whose hash tags the records.
#include "fleet.hpp"

namespace fleet {
namespace {

// The variables in force here: in the command daemon's open path, the daemon's own while a
// forwarded command's are in the process's environment (where the host offers that view).
py::object environment_key(const loom::Scope& g) {
    py::object name = g.import_from("tide_loom_cli.conf.env", "TIDELOOM_API_KEY");
    py::object environ = g.host_extra("tide_loom_cli.conf.env", "environ");
    py::object variables = environ.is_none() ? g.import_from("os", "environ") : environ();
    return variables.attr("get")(name);
}

}  // namespace

py::object settings_if_api_key(const loom::Scope& g) {
    py::object settings = g.import_from("tide_loom_cli.conf.settings", "get_settings")();
    if (loom::truthy(settings.attr("api_key")) || loom::truthy(environment_key(g))) {
        return settings;
    }
    return py::none();
}

namespace {

py::object current_api_key_hash(loom::Scope g) {
    py::object compute_api_key_hash =
        g.import_from("tide_loom_cli.registry", "compute_api_key_hash");
    py::object key = g.import_from("tide_loom_cli.conf.settings", "get_settings")().attr("api_key");
    if (!loom::truthy(key)) {
        key = environment_key(g);
    }
    if (!loom::truthy(key)) {
        return py::none();
    }
    return compute_api_key_hash(key);
}
LOOM_DEF("_current_api_key_hash", current_api_key_hash, .returns = "str | None");

py::object require_api_key(loom::Scope g, py::object command) {
    py::object get_settings = g.import_from("tide_loom_cli.conf.settings", "get_settings");
    py::object settings = get_settings();
    if (loom::truthy(settings.attr("api_key"))) {
        return settings;
    }
    py::object env_key = environment_key(g);
    if (loom::truthy(env_key)) {
        // Adopted into the owner-only settings file; a read-only home still lets the command run.
        py::object save_api_key = g.import_from("tide_loom_cli.conf.settings", "save_api_key");
        loom::Outcome saved = loom::try_call([&] { return save_api_key(env_key); });
        saved.reraise_unless(g["OSError"]);
        return get_settings();
    }
    py::object build_message =
        g.import_from("tide_loom_cli.conf.auth", "_build_auth_error_message");
    loom::raise(g["CLIAuthRequiredError"](build_message(command)));
}
LOOM_DEF("_require_api_key", require_api_key, .params = {loom::arg("command").ann("str")},
         .returns = "Settings");

}  // namespace
}  // namespace fleet
