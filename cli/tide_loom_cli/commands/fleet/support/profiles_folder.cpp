// The folder that holds the browsers' profiles, checked before a create makes anything.
#include "support/host_extras.hpp"

namespace fleet {

void require_profiles_folder_usable(const loom::Scope& g, const py::object& type) {
    // Only these are imported into a folder of the product's (a chrome-direct browser is
    // refused as a target by the import itself).
    if (!is_browser_type(g, type, "CHROME") && !is_browser_type(g, type, "STEALTH")) {
        return;
    }
    py::object folder = g.host_extra("tide_loom_cli.conf.paths", "profiles_dir");
    py::object refusal_of = g.host_extra("tide_loom_cli.profile.removal", "unfollowed_holder_line");
    if (folder.is_none() || refusal_of.is_none()) {
        return;
    }
    py::object refusal = refusal_of(folder());
    if (!refusal.is_none()) {
        loom::raise(g["RegistryProfileImportFailedError"](refusal));
    }
}

}  // namespace fleet
