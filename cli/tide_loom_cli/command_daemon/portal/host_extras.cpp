// Host names beyond the open handler's documented calls, each looked up once: what a step gains
// from them, it does without on a host that lacks them.
#include "portal.hpp"

namespace portal {

py::object daemon_environ_reader(const loom::Scope& g) {
    return g.host_extra("tide_loom_cli.command_daemon.request_env", "reading_daemon_environ");
}

}  // namespace portal
