// Installing the binaries a start or a prefetch found missing, the same way for both: install
// tasks are (url, binary type, version) tuples, kernel, gateway and relay client in that order.
#pragma once

#include "ignite.hpp"

namespace ignite {

// Offers each task to the command daemon's download cache, one after another. Returns (the tasks
// it left, in order; the set of binary types it installed).
loom::Coro offer_to_daemon_cache(loom::Scope g, py::object service, py::list install_tasks);

// Downloads every task at once through the kernel's installer with one progress tracker; the
// install results in task order. A download that raises, or a cancelled call, cancels the others
// and waits for them; the tracker is finished on every way out, and a download that could not
// even be made leaves none behind. `log_extra` goes with a tracker that cannot finish.
loom::Coro download_binaries(loom::Scope g, py::object service, py::list install_tasks,
                             py::dict log_extra);

// "Failed to install <type>: <message>" for the first kernel or gateway whose result did not
// succeed, or None. A relay client that did not install fails nothing.
py::object failed_install_message(py::handle install_tasks, py::handle results);

}  // namespace ignite
