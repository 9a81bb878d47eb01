// The daemon's download cache first, then the kernel's own installer, for starts and prefetches.
#include "binaries/binary_installs.hpp"

#include <cstddef>

#include "outside_text.hpp"

namespace ignite {
namespace {

// Both InstallBinaryService and ProgressTracker are imported from this module on every call.
constexpr const char* kInstallerModule = "tide_loom_kernel.application.install_binary";

// The progress tracker's summary must not hide why the downloads ended: a failure of its own is
// logged and the downloads' error goes on.
void finish_after_failure(const loom::Scope& g, const py::object& tracker,
                          const py::dict& log_extra) {
    // The call to `finish` is wrapped, so an error it raises is logged here and not thrown over
    // the downloads' own error.
    loom::Outcome finished = loom::try_call([&] { tracker.attr("finish")(); });
    if (finished.failed()) {
        finished.log(g["logger"].attr("warning"), "Binary download progress could not finish",
                     "extra"_a = log_extra);
    }
}

// One installer call per task; when one cannot be made, those made already are closed unawaited.
py::list make_downloads(const loom::Scope& g, const py::object& installer,
                        const py::list& install_tasks, const py::object& tracker) {
    // The list is declared outside the lambda so that, after a failure, it still holds the
    // downloads already made.
    py::list downloads;
    loom::Outcome made = loom::try_call([&] {
        for (py::handle task : install_tasks) {
            auto [url, binary_type, version] = loom::unpack<3>(task);
            downloads.append(installer.attr("execute")(url, binary_type, "version"_a = version,
                                                       "tracker"_a = tracker));
        }
    });
    if (made.failed()) {
        for (py::handle download : downloads) {
            // Only objects that have a `close` attribute are closed; anything else in the list is
            // left as it is.
            if (!g.attr_or(download, "close", py::none()).is_none()) {
                download.attr("close")();
            }
        }
        // The original error goes on only after every download already made has been closed.
        made.reraise();
    }
    return downloads;
}

}  // namespace

// Tasks are awaited one at a time, each in order. For example, with kernel, gateway and relay
// client tasks, where only the gateway is served from the cache, the result is ([kernel task,
// relay client task], {gateway type}).
loom::Coro offer_to_daemon_cache(loom::Scope g, py::object service, py::list install_tasks) {
    loom::Local<py::list> remaining_tasks;
    loom::Local<py::set> installed_types;
    for (std::size_t i = 0; i < py::len(install_tasks); ++i) {
        loom::Local task = install_tasks[i];
        auto [url, binary_type, version] = loom::unpack<3>(task);
        py::object installed =
            co_await loom::call(g["ensure_binary_from_daemon_cache"], service.attr("_paths"),
                                binary_type, version, url);
        if (loom::truthy(installed)) {
            installed_types.add(binary_type);
        } else {
            remaining_tasks.append(task);
        }
    }
    co_return py::make_tuple(remaining_tasks, installed_types);
}

loom::Coro download_binaries(loom::Scope g, py::object service, py::list install_tasks,
                             py::dict log_extra) {
    // `loom::Local` keeps these values alive across the `co_await` below.
    loom::Local install_binary_service = g.import_from(kInstallerModule, "InstallBinaryService");
    loom::Local progress_tracker = g.import_from(kInstallerModule, "ProgressTracker");
    loom::Local<py::list> binary_types;
    for (py::handle task : install_tasks) {
        // Element 1 of each (url, type, version) task is its binary type, so the tracker gets the
        // types in task order.
        binary_types.append(task[py::int_(1)]);
    }
    loom::Local tracker = progress_tracker(binary_types);
    // `on_interruption` finishes the tracker when the await is interrupted. The `failed()` branch
    // below covers a raised error, so the tracker is finished on both paths.
    loom::Outcome downloaded =
        co_await loom::try_await([&] {
            py::object installer = install_binary_service(service.attr("_paths"));
            return loom::gather_or_cancel(g, make_downloads(g, installer, install_tasks, tracker));
        }).on_interruption([&] { finish_after_failure(g, tracker, log_extra); });
    if (downloaded.failed()) {
        finish_after_failure(g, tracker, log_extra);
        downloaded.reraise();
    }
    // On success `finish` is not wrapped, so an error it raises reaches the caller.
    tracker.attr("finish")();
    co_return downloaded.value();
}

// Task i is paired with result i, so `results` must be in task order and at least as long as
// `install_tasks`. For example, if the second task fails with an error whose message is M, the
// answer is "Failed to install <that task's type>: M", with M passed through `cut_long_text`.
py::object failed_install_message(py::handle install_tasks, py::handle results) {
    py::list tasks = py::reinterpret_borrow<py::list>(install_tasks);
    for (std::size_t i = 0; i < py::len(tasks); ++i) {
        py::object binary_type = tasks[i][py::int_(1)];
        py::object result = results[py::int_(i)];
        // A failed relay client task is skipped here, so it never produces a message.
        if (loom::truthy(result.attr("success")) || binary_type.equal(py::str("relay_client"))) {
            continue;
        }
        py::object error = result.attr("error");
        py::object text = error.is_none() ? py::object(py::str("unknown error"))
                                          : cut_long_text(error.attr("message"));
        return py::str("Failed to install {}: {}").format(binary_type, text);
    }
    return py::none();
}

}  // namespace ignite
