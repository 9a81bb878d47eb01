// The prefetch's installs: the daemon's download cache first, one binary after another, then
// the kernel's own installer for the rest, all at once; a kernel installed here invalidates the
// cached machine code.
#include <cstddef>

#include "prefetch_state.hpp"

namespace ignite {
namespace {

constexpr const char* kInstallerModule = "tide_loom_kernel.application.install_binary";

bool is_kernel(py::handle binary_type) {
    return py::reinterpret_borrow<py::object>(binary_type).equal(py::str("kernel"));
}

// The tasks the daemon's cache did not install, in order.
loom::Coro offer_to_daemon_cache(Prefetch f, py::list install_tasks) {
    const loom::Scope& g = f->g;
    loom::Local<py::list> remaining_tasks;
    for (py::handle task : install_tasks) {
        auto [url, binary_type, version] = loom::unpack<3>(task);
        py::object installed = co_await g["ensure_binary_from_daemon_cache"](
            f->self.attr("_paths"), binary_type, version, url);
        if (!loom::truthy(installed)) {
            remaining_tasks.append(task);
        } else if (is_kernel(binary_type)) {
            f->has_kernel_install = true;
        }
    }
    co_return remaining_tasks;
}

// The progress tracker's summary must not hide why the downloads ended: a failure of its own is
// logged and the downloads' error goes on.
void finish_after_failure(const PrefetchState& f, const py::object& tracker) {
    loom::Outcome finished = loom::try_call([&] { tracker.attr("finish")(); });
    if (finished.failed()) {
        finished.log(f.g["logger"].attr("warning"), "Binary download progress could not finish",
                     "extra"_a = py::dict("browser_id"_a = f.browser_id));
    }
}

// Every remaining task downloaded at once with one tracker; the install results in task order.
// A download that raises, or a cancelled prefetch, cancels the others and waits for them; the
// tracker is finished on every way out.
loom::Coro download_all(Prefetch f, py::list install_tasks) {
    const loom::Scope& g = f->g;
    loom::Local install_binary_service = g.import_from(kInstallerModule, "InstallBinaryService");
    loom::Local progress_tracker = g.import_from(kInstallerModule, "ProgressTracker");
    loom::Local<py::list> binary_types;
    for (py::handle task : install_tasks) {
        binary_types.append(task[py::int_(1)]);
    }
    loom::Local tracker = progress_tracker(binary_types);
    loom::Local installer = install_binary_service(f->self.attr("_paths"));
    loom::Local<py::list> installs;
    for (py::handle task : install_tasks) {
        auto [url, binary_type, version] = loom::unpack<3>(task);
        installs.append(installer.attr("execute")(url, binary_type, "version"_a = version,
                                                  "tracker"_a = tracker));
    }
    loom::Outcome downloaded;
    try {
        downloaded = co_await loom::try_await(loom::gather_or_cancel(g, installs));
    } catch (py::error_already_set&) {
        finish_after_failure(*f, tracker);
        throw;
    }
    if (downloaded.failed()) {
        finish_after_failure(*f, tracker);
        downloaded.reraise();
    }
    tracker.attr("finish")();
    co_return downloaded.value();
}

// The failure for the first kernel or gateway that did not install, or None. A relay client
// that did not install does not fail the prefetch.
py::object first_failed_download(const loom::Scope& g, const py::list& install_tasks,
                                 const py::object& results) {
    for (std::size_t i = 0; i < py::len(install_tasks); ++i) {
        py::object binary_type = install_tasks[i][py::int_(1)];
        py::object result = results[py::int_(i)];
        if (loom::truthy(result.attr("success")) || binary_type.equal(py::str("relay_client"))) {
            continue;
        }
        py::object error = result.attr("error");
        py::object text =
            error.is_none() ? py::object(py::str("unknown error")) : py::str(error.attr("message"));
        return prefetch_failure(
            g, "DOWNLOAD_FAILED", "DOWNLOAD_BINARY",
            py::str("Failed to install ") + py::str(binary_type) + py::str(": ") + text);
    }
    return py::none();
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
        py::object remaining = co_await offer_to_daemon_cache(f, install_tasks);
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

    py::object results = co_await download_all(f, install_tasks);
    py::object failure = first_failed_download(g, install_tasks, results);
    if (!failure.is_none()) {
        co_return failure;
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
