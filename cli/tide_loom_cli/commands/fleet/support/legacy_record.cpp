// Removal of the kernel's legacy per-browser record after a delete.
#include "fleet.hpp"

namespace fleet {
namespace {

// The registry's directory, then the configured data root when it is another path.
py::list legacy_roots(const loom::Scope& g) {
    py::list roots;
    roots.append(g["registry_path"]().attr("parent"));
    loom::Outcome added = loom::try_call([&] {
        py::object root_dir =
            g.import_from("tide_loom_cli.conf", "get_settings")().attr("root_dir");
        if (loom::truthy(root_dir)) {
            py::object root = g["Path"](root_dir);
            if (!loom::contains(roots, root)) {
                roots.append(root);
            }
        }
    });
    if (added.failed()) {
        added.log(g["logger"].attr("debug"),
                  "Failed to resolve configured root_dir for legacy browser record cleanup");
    }
    return roots;
}

void remove_record(py::handle root, py::handle browser_id) {
    py::object record_path =
        root / py::str("browsers") / browser_id / py::str("browser_record.json");
    record_path.attr("unlink")("missing_ok"_a = true);
    // Only an empty per-browser directory goes; anything else in it stays.
    loom::Outcome removed = loom::try_call([&] { record_path.attr("parent").attr("rmdir")(); });
    removed.reraise_unless(PyExc_OSError);
}

py::object delete_legacy_browser_record(loom::Scope g, py::object browser_id) {
    // A record lies under a directory named by the id: an id that is not a plain name names
    // no record of ours, and no path is built from it.
    if (!is_plain_browser_id(browser_id)) {
        g["logger"].attr("warning")(
            "Browser id %r is not a plain name; no legacy browser_record.json was removed for it",
            browser_id);
        return py::none();
    }
    for (py::handle root : legacy_roots(g)) {
        loom::Outcome removed = loom::try_call([&] { remove_record(root, browser_id); });
        if (removed.failed()) {
            removed.log(g["logger"].attr("warning"),
                        "Failed to remove legacy browser_record.json for browser %s", browser_id);
        }
    }
    return py::none();
}
LOOM_DEF("_delete_legacy_browser_record", delete_legacy_browser_record,
         .params = {loom::arg("browser_id").ann("str")}, .returns = "None",
         .doc = "Remove legacy kernel browser_record.json for a deleted browser.");

}  // namespace
}  // namespace fleet
