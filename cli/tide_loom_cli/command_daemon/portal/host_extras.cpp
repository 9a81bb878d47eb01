// Host names beyond the open handler's documented calls, each looked up once: what a step gains
// from them, it does without on a host that lacks them.
#include "portal.hpp"

namespace portal {

py::object host_extra(const loom::Scope& g, const char* module, const char* name) {
    py::object extras = g["_HOST_EXTRAS"];
    py::str key(py::str(module) + py::str(".") + py::str(name));
    if (loom::contains(extras, key)) {
        return extras[key];
    }
    py::object value = g.import_from_if_present(module, name);
    extras[key] = value;
    return value;
}

py::object daemon_environ_reader(const loom::Scope& g) {
    return host_extra(g, "tide_loom_cli.command_daemon.request_env", "reading_daemon_environ");
}

}  // namespace portal
