// The prefetch's installs: the daemon's download cache first, one binary after another, then
// the kernel's own installer for the rest, all at once; a kernel installed here invalidates the
// cached machine code.
#include "binaries/binary_installs.hpp"
#include "prefetch/prefetch_state.hpp"

namespace ignite {
namespace {

bool is_kernel(py::handle binary_type) {
    return py::reinterpret_borrow<py::object>(binary_type).equal(py::str("kernel"));
}

// A new kernel means a new machine code: the cached one is dropped.
void invalidate_machine_id(const PrefetchState& f) {
    py::object root = f.self.attr("_paths").attr("root");
    py::object cache_file = root / py::str("machine_id.json");
    cache_file.attr("unlink")("missing_ok"_a = true);
    f.trace(py::str("ensure_binaries: invalidated machine_id cache after kernel download"));
}

}  // namespace

loom::Coro install_prefetched_binaries(Prefetch f) {
    const loom::Scope& g = f->g;
    loom::Local<py::list> install_tasks = py::reinterpret_borrow<py::list>(f->install_tasks);
    f->has_kernel_install = false;
    if (py::len(install_tasks) > 0) {
        py::object offered = co_await offer_to_daemon_cache(f->g, f->self, install_tasks);
        auto [remaining, installed_types] = loom::unpack<2>(offered);
        f->has_kernel_install = loom::contains(installed_types, py::str("kernel"));
        install_tasks = py::reinterpret_borrow<py::list>(remaining);
    }
    if (py::len(install_tasks) == 0) {
        f->trace(py::str("ensure_binaries: all binaries present for browser_id=") +
                 py::str(f->browser_id));
        if (f->has_kernel_install) {
            invalidate_machine_id(*f);
        }
        co_return prefetch_success(g);
    }

    py::object results = co_await download_binaries(f->g, f->self, install_tasks,
                                                    py::dict("browser_id"_a = f->browser_id));
    py::object failed = failed_install_message(install_tasks, results);
    if (!failed.is_none()) {
        co_return prefetch_failure(g, "DOWNLOAD_FAILED", "DOWNLOAD_BINARY", failed);
    }
    for (py::handle task : install_tasks) {
        f->has_kernel_install = f->has_kernel_install || is_kernel(task[py::int_(1)]);
    }
    if (f->has_kernel_install) {
        invalidate_machine_id(*f);
    }
    f->trace(py::str("ensure_binaries: downloaded {} binaries for browser_id={}")
                 .format(py::len(install_tasks), py::str(f->browser_id)));
    co_return prefetch_success(g);
}

}  // namespace ignite
