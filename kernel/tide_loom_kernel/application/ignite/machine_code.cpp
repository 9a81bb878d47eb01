// The machine-code cache and the local leftovers of a browser the server no longer knows.
#include <cstddef>
#include <initializer_list>

#include "outside_text.hpp"

namespace ignite {
namespace {

// `marker in text` for each marker in turn, stopping at the first hit.
bool contains_any(py::handle text, py::handle markers) {
    // A substring test per marker. An empty markers collection gives false.
    for (py::handle marker : markers) {
        if (loom::contains(text, marker)) {
            return true;
        }
    }
    return false;
}

bool contains_any(py::handle text, std::initializer_list<const char*> markers) {
    // The C strings are turned into a tuple of str, so one loop serves both overloads.
    py::tuple texts(markers.size());
    std::size_t i = 0;
    for (const char* marker : markers) {
        texts[i++] = py::str(marker);
    }
    return contains_any(text, texts);
}

py::object is_missing_remote_browser_error(loom::Scope g, py::object message) {
    // None and "" are never treated as a missing-browser error.
    if (!loom::truthy(message)) {
        return py::bool_(false);
    }
    // Lowercasing lets "Browser Not Found" match "browser not found".
    py::str lower = loom::lower(message);
    return py::bool_(contains_any(lower, g["_REMOTE_BROWSER_MISSING_MARKERS"]));
}
LOOM_DEF("_is_missing_remote_browser_error", is_missing_remote_browser_error,
         .params = {loom::arg("message").ann("str | None")}, .returns = "bool");

py::object should_invalidate_machine_code_cache(loom::Scope g, py::object result) {
    py::object error = result.attr("error");
    if (error.is_none()) {
        return py::bool_(false);
    }
    py::object raw_message = error.attr("message");
    // A None or empty message or phase becomes "" before lowercasing, so the checks below simply
    // find nothing. The phase is turned to str before lowercasing.
    py::str message = loom::lower(loom::truthy(raw_message) ? raw_message : py::str(""));
    py::object raw_phase = error.attr("phase");
    py::str phase = loom::lower(py::str(loom::truthy(raw_phase) ? raw_phase : py::str("")));

    // Any mention of machine code invalidates the cache whatever the phase; for example, "Invalid
    // Machine_Code" matches once lowercased.
    if (contains_any(message, {"machine_code", "machine code", "machine_id"})) {
        return py::bool_(true);
    }
    // A start config that fails on its crypto or token is most likely bound to a stale code.
    py::object fetch_phase = g["Phase"].attr("FETCH_START_CONFIG").attr("value");
    // For example, "token expired" in the fetch_start_config phase gives true, while the same
    // message in another phase gives false.
    return py::bool_(phase.equal(fetch_phase) &&
                     contains_any(message, {"decrypt", "encrypt", "token"}));
}
LOOM_DEF("_should_invalidate_machine_code_cache", should_invalidate_machine_code_cache,
         .params = {loom::arg("result").ann("OperationResult[IgniteData]")}, .returns = "bool");

// `error.<name>`, or None without an error.
py::object error_field(py::handle error, const char* name) {
    return error.is_none() ? py::none() : py::object(error.attr(name));
}

void remove_machine_code_cache(const loom::Scope& g, const py::object& self,
                               const py::object& reason, const py::object& result) {
    py::object root = self.attr("_paths").attr("root");
    // The cache file is machine_id.json directly under the paths root.
    py::object cache_file = root / py::str("machine_id.json");
    py::object error = result.is_none() ? py::none() : py::object(result.attr("error"));
    py::dict extra;
    extra["reason"] = reason;
    extra["cache_file"] = py::str(cache_file);
    // Existence is logged before removal, so the warning shows whether there was anything to
    // delete.
    extra["cache_exists"] = cache_file.attr("exists")();
    extra["error_code"] = error_field(error, "error_code");
    extra["error_name"] = error_field(error, "name");
    extra["error_phase"] = error_field(error, "phase");
    extra["error_message"] = error_field(error, "message");
    g["logger"].attr("warning")("Invalidating machine_code cache", "extra"_a = extra);
    // The file is unlinked only if present. If it vanishes between the check and the unlink, the
    // resulting OSError is caught by the caller.
    if (loom::truthy(cache_file.attr("exists")())) {
        cache_file.attr("unlink")();
    }
}

void invalidate_machine_code_cache(loom::Scope g, py::object self, py::object reason,
                                   py::object result) {
    // The whole removal, logging included, runs inside try_call, so any error it raises is
    // captured in the outcome.
    loom::Outcome removed =
        loom::try_call([&] { remove_machine_code_cache(g, self, reason, result); });
    // A cache that cannot be removed only costs a stale code on the next start.
    removed.reraise_unless(PyExc_OSError);
    // Only an OSError can reach here. It is logged as a warning and the caller goes on.
    if (removed.failed()) {
        removed.log(g["logger"].attr("warning"), "Failed to invalidate machine_code cache");
    }
}
LOOM_METHOD(kService, "_invalidate_machine_code_cache", invalidate_machine_code_cache,
            .params = {loom::arg("self"), loom::kw("reason").ann("str"),
                       loom::kw("result", py::none()).ann("OperationResult[IgniteData] | None")},
            .returns = "None");

void cleanup_local_artifacts_for_missing_remote_browser(loom::Scope g, py::object self,
                                                        py::object browser_id, py::object message) {
    // The check goes through the module-level _is_missing_remote_browser_error, so only a marker
    // match removes directories; any other error leaves local data in place.
    if (!loom::truthy(g["_is_missing_remote_browser_error"](message))) {
        return;
    }
    // The runtime directory is removed first, then the browser directory, both keyed by the same
    // id.
    self.attr("_dir_manager").attr("cleanup_runtime_dir")(browser_id);
    self.attr("_dir_manager").attr("cleanup_browser_dir")(browser_id);
    py::dict extra;
    extra["browser_id"] = browser_id;
    // The message is shortened for the log.
    extra["remote_error_message"] = cut_long_text(message);
    g["logger"].attr("warning")("Removed local browser artifacts for missing remote browser",
                                "extra"_a = extra);
}
LOOM_METHOD(kService, "_cleanup_local_artifacts_for_missing_remote_browser",
            cleanup_local_artifacts_for_missing_remote_browser,
            .params = {loom::arg("self"), loom::arg("browser_id").ann("str"),
                       loom::arg("message").ann("str | None")},
            .returns = "None");

}  // namespace
}  // namespace ignite
