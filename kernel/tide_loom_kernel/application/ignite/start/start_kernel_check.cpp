// After a kernel install the machine code may change, and the server must see the new one; then
// the kernel's installation is checked for completeness and repaired once when it is not.
#include "machine_code_source.hpp"
#include "outside_text.hpp"
#include "start/start_steps.hpp"

namespace ignite {
namespace {

// The trace shows only the first 8 characters of each machine code, so "abcdef123456" appears as
// "abcdef12".
py::object first_characters(py::handle text) {
    return py::reinterpret_borrow<py::object>(text)[py::slice(0, 8, 1)];
}

// At most 20 missing files are listed, while the count keeps the full length: 35 missing gives 20
// names and missing_count 35.
py::dict integrity_details(const loom::Scope& g, const py::object& missing) {
    return py::dict("missing_files"_a = missing[py::slice(0, 20, 1)],
                    "missing_count"_a = g["len"](missing));
}

// The caller's dict gets the details added in place and is returned, so they can ride along with
// retry_later()'s keywords or with an empty dict.
py::dict with_details(const loom::Scope& g, const py::object& missing, py::dict keywords) {
    keywords["details"] = integrity_details(g, missing);
    return keywords;
}

// The same request again with the new machine code; the second answer replaces the first.
loom::Coro refetch_start_config(Start f) {
    const loom::Scope& g = f->g;
    // The request already carries the new machine code, because refresh_machine_code sets it
    // before calling this.
    loom::Outcome fetched = co_await loom::try_await(
        [&] { return f->self.attr("_kernel_api").attr("start_config")(f->request); });
    if (fetched.failed()) {
        auto handling = fetched.handling();
        fetched.log(g["logger"].attr("error"), "start_config re-fetch failed",
                    "extra"_a = py::dict("browser_id"_a = f->browser_id));
        // A failed re-fetch is refused in the same way as a failed first fetch.
        co_return f->refuse_start_config(fetched.message(), cut_long_text(fetched.message()));
    }
    f->sc_response = fetched.value();
    loom::Local refused = f->accept_answer("start-config re-fetch failed");
    if (!refused.is_none()) {
        co_return refused;
    }
    // The new answer gets the same gateway merge and checks as the first one, so the gateway
    // is never launched from an answer nobody looked at.
    py::object checked = co_await recheck_refetched_start_config(f);
    co_return checked;
}

// A freshly installed kernel may see the machine differently.
loom::Coro refresh_machine_code(Start f) {
    const loom::Scope& g = f->g;
    loom::Local root = f->self.attr("_paths").attr("root");
    loom::Local machine_id_file = root / py::object(py::str("machine_id.json"));
    // The cached machine id is removed so the refresh works it out again; missing_ok keeps an
    // absent file from raising.
    machine_id_file.attr("unlink")("missing_ok"_a = true);
    f->trace(py::str(
        "ignite: machine_id cache invalidated after kernel download, re-fetching start_config"));

    loom::Local new_machine_code = co_await refreshed_machine_code(g, f->self);
    loom::Local old_machine_code = f->request.attr("machine_code");
    // An unchanged code keeps the first answer, and the start goes on without asking again.
    if (!new_machine_code.not_equal(old_machine_code)) {
        co_return py::none();
    }
    f->trace(py::str("ignite: machine_code changed after kernel download (old={}-new={}-, "
                     "re-calling start_config")
                 .format(first_characters(old_machine_code), first_characters(new_machine_code)));
    // The session opened by the first answer is closed before the request is sent again, since the
    // second answer replaces the first.
    co_await loom::call_method(f->self, "_close_session_best_effort", f->pending_session());
    // The request is changed in place, so the re-fetch sends the new code.
    f->request.attr("machine_code") = new_machine_code;
    py::object refetched = co_await refetch_start_config(f);
    co_return refetched;
}

// Nothing outside the runtime root is deleted, whatever a version or the path layout says.
void require_inside_root(const StartState& f, const py::object& kernel_dir) {
    py::object path_type = f.g.import_from("pathlib", "Path");
    // Both paths are resolved first, so links and ".." segments cannot lead the check outside the
    // root.
    py::object target = path_type(kernel_dir).attr("resolve")();
    py::object root = path_type(f.self.attr("_paths").attr("root")).attr("resolve")();
    // The root itself is refused too, as is any path not below it; the RuntimeError propagates
    // instead of becoming a failure result.
    if (target.equal(root) || !loom::truthy(target.attr("is_relative_to")(root))) {
        loom::raise(f.g["RuntimeError"](
            py::str("Refusing to delete {} outside the runtime root").format(kernel_dir)));
    }
}

// The repair: the incomplete installation goes, and the kernel is installed once more.
loom::Coro repair_kernel(Start f, py::object kernel_dir, py::object missing_files,
                         py::object clear_integrity_marker, py::object verify_kernel_integrity) {
    const loom::Scope& g = f->g;
    g["_print_debug"](
        py::str("ignite phase=integrity_failed browser_id={} kernel_version={} missing={}")
            .format(f->browser_id, f->kernel_version, g["len"](missing_files)),
        "warning"_a = true);
    loom::Local shutil = g.import_module("shutil");
    // The check runs before the marker is cleared or anything is removed.
    require_inside_root(*f, kernel_dir);
    clear_integrity_marker(kernel_dir);
    // ignore_errors lets a partial removal go on to the re-install.
    shutil.attr("rmtree")(kernel_dir, "ignore_errors"_a = true);

    loom::Local url = f->sc_response.attr("kernel_download_url");
    // A None URL becomes "", so the test below treats it as absent.
    loom::Local kernel_download_url = loom::truthy(url) ? py::object(url) : py::str("");
    if (!loom::truthy(kernel_download_url)) {
        co_return f->fail("KERNEL_INTEGRITY_FAILED", "VERIFY_KERNEL_INTEGRITY",
                          py::str("Kernel {} integrity failed and no download URL for re-install")
                              .format(f->kernel_version),
                          with_details(g, missing_files, py::dict()));
    }
    loom::Local paths = f->self.attr("_paths");
    // The daemon's cache is tried first; only a falsy answer leads to a full install through
    // InstallBinaryService.
    loom::Local repaired_from_daemon =
        co_await loom::call(g["ensure_binary_from_daemon_cache"], paths, "kernel",
                            f->kernel_version, kernel_download_url);
    if (!loom::truthy(repaired_from_daemon)) {
        loom::Local install_binary_service =
            g.import_from("tide_loom_kernel.application.install_binary", "InstallBinaryService");
        loom::Local repair_service = install_binary_service(paths);
        py::object repair_result =
            co_await loom::call_method(repair_service, "execute", kernel_download_url, "kernel",
                                       "version"_a = f->kernel_version);
        if (!loom::truthy(repair_result.attr("success"))) {
            py::object error = repair_result.attr("error");
            // A failed result without an error object is reported as "unknown error".
            py::object error_message = error.is_none() ? py::object(py::str("unknown error"))
                                                       : cut_long_text(error.attr("message"));
            // Of the repair's failures, only a failed install passes the retry hint.
            co_return f->fail(
                "KERNEL_INTEGRITY_FAILED", "VERIFY_KERNEL_INTEGRITY",
                py::str("Kernel {} re-install failed: {}").format(f->kernel_version, error_message),
                with_details(g, missing_files, retry_later()));
        }
    }
    // The path is resolved again because the old directory was removed and replaced.
    f->kernel_path = f->self.attr("_binary_resolver").attr("resolve_kernel")(f->kernel_version);
    if (f->kernel_path.is_none()) {
        co_return f->fail("KERNEL_INTEGRITY_FAILED", "VERIFY_KERNEL_INTEGRITY",
                          py::str("Kernel {} not found after re-install").format(f->kernel_version),
                          with_details(g, missing_files, py::dict()));
    }
    // The check is made once more, and a second failure ends the start: the repair is tried at
    // most once.
    auto [is_ok2, missing2] = loom::unpack<2>(verify_kernel_integrity(kernel_dir));
    if (!loom::truthy(is_ok2)) {
        co_return f->fail("KERNEL_INTEGRITY_FAILED", "VERIFY_KERNEL_INTEGRITY",
                          py::str("Kernel {} still incomplete after re-install ({} files missing)")
                              .format(f->kernel_version, g["len"](missing2)),
                          with_details(g, missing2, py::dict()));
    }
    f->trace(py::str("ignite phase=integrity_repaired browser_id={} kernel_version={}")
                 .format(f->browser_id, f->kernel_version));
    co_return py::none();
}

}  // namespace

loom::Coro refresh_machine_code_and_check_kernel(Start f) {
    const loom::Scope& g = f->g;
    // Only a start that installed a kernel refreshes the machine code; a failure from the re-fetch
    // ends the start here.
    if (f->has_kernel_install) {
        py::object failure = co_await refresh_machine_code(f);
        if (!failure.is_none()) {
            co_return failure;
        }
    }

    // The kernel is there and complete.
    if (f->kernel_path.is_none()) {
        // A None kernel_path means the version was unusable or the resolver did not find it.
        co_return f->fail(
            "KERNEL_NOT_AVAILABLE", "CHECK_KERNEL",
            py::str("Kernel {} not available after install attempt").format(f->kernel_version));
    }
    f->trace(py::str("ignite phase=kernel_launch_preflight browser_id={} runtime_browser_id={} "
                     "kernel_version={} kernel_path={} kernel_exists={}")
                 .format(f->browser_id, f->runtime_browser_id, f->kernel_version, f->kernel_path,
                         f->kernel_path.attr("exists")()));
    loom::Local clear_integrity_marker =
        g.import_from("tide_loom_kernel.application.kernel_integrity", "clear_integrity_marker");
    loom::Local verify_kernel_integrity =
        g.import_from("tide_loom_kernel.application.kernel_integrity", "verify_kernel_integrity");
    loom::Local integrity_start = f->perf_counter();
    loom::Local kernel_dir = f->self.attr("_paths").attr("kernel_dir")(f->kernel_version);
    // verify_kernel_integrity returns the pair (ok, missing files), and both go into the timing
    // record.
    auto [is_ok, missing_files] = loom::unpack<2>(verify_kernel_integrity(kernel_dir));
    f->log_step_time("kernel_integrity", integrity_start,
                     py::dict("kernel_version"_a = f->kernel_version, "ok"_a = is_ok,
                              "missing_count"_a = g["len"](missing_files)));
    if (loom::truthy(is_ok)) {
        co_return py::none();
    }
    // An incomplete installation is handed to the repair, whose failure result, or None, becomes
    // this step's result.
    py::object repaired = co_await repair_kernel(f, kernel_dir, missing_files,
                                                 clear_integrity_marker, verify_kernel_integrity);
    co_return repaired;
}

}  // namespace ignite
