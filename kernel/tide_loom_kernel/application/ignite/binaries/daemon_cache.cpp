// Installs a binary through the command daemon's download cache before the kernel's own
// installer is tried. The kernel runs without the daemon's module too, so every miss answers
// false and leaves the work to the caller.
#include "ignite.hpp"

namespace ignite {
namespace {

// For example, type "kernel" and version "1.2.0" give the key "kernel:1.2.0".
py::object daemon_binary_resource_id(py::object binary_type, py::object version,
                                     py::object /*url*/) {
    // The URL stays out: every URL of one type and version shares the cache entry.
    return py::str("{}:{}").format(binary_type, version);
}
// All three parameters are keyword-only, which matches the keyword call in
// `ensure_binary_from_daemon_cache`.
LOOM_DEF("_daemon_binary_resource_id", daemon_binary_resource_id,
         .params = {loom::kw("binary_type").ann("str"), loom::kw("version").ann("str"),
                    loom::kw("url").ann("str")},
         .returns = "str");

// The result is rounded to three decimals; for example, 0.0123456 seconds becomes 12.346.
py::object elapsed_ms(const loom::Scope& g, const py::object& start) {
    py::object seconds = g["time"].attr("perf_counter")() - start;
    return loom::round(seconds * py::int_(1000), py::int_(3));
}

// Two checks must both pass: `status` is "success" or "cache-hit", and `install_status` is
// "installed". A missing attribute reads as None and fails. For example, a cache-hit whose
// `install_status` is "pending" answers false.
bool reports_installed(const loom::Scope& g, const py::object& record) {
    py::object status = g.attr_or(record, "status", py::none());
    if (!status.equal(py::str("success")) && !status.equal(py::str("cache-hit"))) {
        return false;
    }
    return g.attr_or(record, "install_status", py::none()).equal(py::str("installed"));
}

// The install itself, in a worker thread; true when the daemon reports it installed.
loom::Coro install_through_daemon(loom::Scope g, py::object install, py::object paths,
                                  py::object resource_id, py::object binary_type,
                                  py::object version, py::object url) {
    // The timer starts before the log and the thread hop, so the elapsed time includes the wait
    // for the worker thread.
    loom::Local total_start = g["time"].attr("perf_counter")();
    // The root path is turned into a `str` before it is passed to the install call.
    loom::Local<py::str> root_dir(paths.attr("root"));
    g["logger"].attr("info")(
        "Daemon binary cache install start",
        "extra"_a = py::dict("resource_id"_a = resource_id, "binary_type"_a = binary_type,
                             "version"_a = version, "root_dir"_a = root_dir));
    // `asyncio.to_thread` runs the blocking install off the event loop. The wait limit comes from
    // `_DAEMON_CACHE_INSTALL_WAIT_SECONDS` in scope `g`.
    py::object record = co_await loom::call_method(
        g["asyncio"], "to_thread", install, "resource_id"_a = resource_id, "url"_a = url,
        "binary_type"_a = binary_type, "version"_a = version, "root_dir"_a = root_dir,
        "timeout_seconds"_a = g["_DAEMON_CACHE_INSTALL_WAIT_SECONDS"]);

    // The success log reads `task_id` directly, so a record reported as installed must carry that
    // attribute.
    if (reports_installed(g, record)) {
        g["logger"].attr("info")(
            "Daemon binary cache install success",
            "extra"_a =
                py::dict("resource_id"_a = resource_id, "task_id"_a = record.attr("task_id"),
                         "total_elapsed_ms"_a = elapsed_ms(g, total_start)));
        co_return true;
    }
    // The failure log reads every field through `attr_or`, because a failed record may lack any of
    // them.
    py::dict extra("resource_id"_a = resource_id,
                   "task_id"_a = g.attr_or(record, "task_id", py::none()),
                   "status"_a = g.attr_or(record, "status", py::none()),
                   "install_status"_a = g.attr_or(record, "install_status", py::none()),
                   "error"_a = g.attr_or(record, "error", py::none()),
                   "install_error"_a = g.attr_or(record, "install_error", py::none()),
                   "total_elapsed_ms"_a = elapsed_ms(g, total_start));
    g["logger"].attr("warning")("Daemon binary cache install failed terminal", "extra"_a = extra);
    co_return false;
}

loom::Coro ensure_binary_from_daemon_cache(loom::Scope g, py::object paths, py::object binary_type,
                                           py::object version, py::object url) {
    // An import that fails answers false at once and logs nothing.
    loom::Outcome imported = loom::try_call([&] {
        return g.import_from("tide_loom_cli.command_daemon.downloads",
                             "ensure_download_task_installed");
    });
    if (imported.failed()) {
        co_return false;
    }
    loom::Local resource_id = g["_daemon_binary_resource_id"]("binary_type"_a = binary_type,
                                                              "version"_a = version, "url"_a = url);
    // An error raised anywhere in the install is logged as a warning with the resource id, type
    // and version, and the answer is false instead of the error.
    loom::Outcome installed = co_await loom::try_await(
        install_through_daemon(g, imported.value(), paths, resource_id, binary_type, version, url));
    if (installed.failed()) {
        installed.log(g["logger"].attr("warning"), "Daemon binary cache install exception",
                      "extra"_a = py::dict("resource_id"_a = resource_id,
                                           "binary_type"_a = binary_type, "version"_a = version));
        co_return false;
    }
    // Otherwise the install's own true or false passes through.
    co_return installed.value();
}
// Registered without a leading underscore, under the name that `offer_to_daemon_cache` looks up in
// `g`.
LOOM_DEF("ensure_binary_from_daemon_cache", ensure_binary_from_daemon_cache,
         .params = {loom::arg("paths").ann("RuntimePaths"), loom::arg("binary_type").ann("str"),
                    loom::arg("version").ann("str"), loom::arg("url").ann("str")},
         .returns = "bool");

}  // namespace
}  // namespace ignite
