// The one lock over the command daemon's request-scoped process state (os.environ, sys.path),
// shared by the modules that touch it: the forwarded-command overlay holds it for a whole
// command, the open path for its reads of the daemon's settings.
// Header-only: each module compiles its own copy, with its own copy of the toolkit.
#pragma once

#include "loom/loom.hpp"

namespace request_env {
namespace py = pybind11;

// The host's lock when it offers one, so its own readers (the session launcher) take the same.
// Otherwise the modules' own: the first module to load leaves a lock in `sys` under this name
// and the other finds it there, since the two do not link to each other. Reentrant, so a
// nested forwarded command on one thread lays its overlay over the outer one's instead of
// waiting for itself.
inline py::object daemon_lock(const loom::Scope& g) {
    py::object host = g.host_extra("tide_loom_cli.command_daemon.request_env", "REQUEST_ENV_LOCK");
    if (!host.is_none()) {
        return host;
    }
    // vars(sys).setdefault(...): one atomic step, so two modules loading at once share one lock.
    py::object own = g.import_from("threading", "RLock")();
    return g.import_from("sys", "__dict__").attr("setdefault")("tide_loom_request_env_lock", own);
}

}  // namespace request_env
