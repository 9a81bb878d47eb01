// What a browser keeps on disk, removed just before its record goes: by a delete, or by a sync
// that found the server no longer has the browser; and its lock files, once it is gone.
#include "support/host_extras.hpp"

namespace fleet {
namespace {

// Without the host's removal, the managed Chrome profile goes only when it is a real directory
// of the profiles root: a link planted in its place or in the root's, or a path leading
// elsewhere, is left alone.
void remove_profile_dir(const loom::Scope& g, py::handle browser_id) {
    py::object profile_dir = g["browser_profile_dir"](browser_id);
    py::object parent = profile_dir.attr("parent");
    py::object profiles_root = parent.attr("resolve")();
    py::object resolved_parent = profile_dir.attr("resolve")().attr("parent");
    bool linked =
        loom::truthy(profile_dir.attr("is_symlink")()) || loom::truthy(parent.attr("is_symlink")());
    if (linked || !resolved_parent.equal(profiles_root)) {
        g["logger"].attr("warning")(
            "Profile directory %s of browser %s is a symbolic link or lies outside %s; it was "
            "left in place",
            profile_dir, browser_id, profiles_root);
        return;
    }
    if (loom::truthy(profile_dir.attr("exists")())) {
        g.import_from("shutil", "rmtree")(profile_dir, "ignore_errors"_a = true);
    }
}

// One step of the clean-up: reported on one line, never failed; the delete goes on.
template <class Step>
void clean_up(const loom::Scope& g, py::handle record_id, const char* what, Step step) {
    loom::Outcome done = loom::try_call(step);
    if (done.failed()) {
        g["logger"].attr("warning")("Browser %s was deleted, but %s: %s", record_id, what,
                                    done.message());
    }
}

}  // namespace

void remove_browser_files(const loom::Scope& g, py::handle browser_id, py::handle type) {
    auto record_id = py::reinterpret_borrow<py::object>(browser_id);
    if (!is_plain_browser_id(record_id)) {
        g["logger"].attr("warning")(
            "Browser id %r is not a plain name; no local files were removed for it", record_id);
        return;
    }
    clean_up(g, record_id, "its legacy record could not be removed",
             [&] { g["_delete_legacy_browser_record"](record_id); });
    clean_up(g, record_id, "its profile could not be removed", [&] {
        py::object browser_type = py::reinterpret_borrow<py::object>(type);
        if (!remove_profile_through_host(g, record_id, browser_type) &&
            is_browser_type(g, type, "CHROME")) {
            remove_profile_dir(g, record_id);
        }
    });
    clean_up(g, record_id, "its rows in the session registry could not be dropped",
             [&] { forget_session_rows(g, record_id); });
}

void remove_lock_files(const loom::Scope& g, py::handle browser_id, py::handle type) {
    py::object remove =
        g.host_extra("tide_loom_cli.browser_liveness.lock_files", "remove_browser_lock_files");
    auto record_id = py::reinterpret_borrow<py::object>(browser_id);
    if (remove.is_none() || !is_plain_browser_id(record_id)) {
        return;
    }
    clean_up(g, record_id, "its lock files could not be removed", [&] { remove(record_id, type); });
}

}  // namespace fleet
