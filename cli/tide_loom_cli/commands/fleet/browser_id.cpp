// Browser ids become path components: one that is not a plain name is refused.
#include "fleet.hpp"

namespace fleet {

bool is_plain_browser_id(const loom::Scope& g, py::handle browser_id) {
    py::object safe_component =
        g.import_from("tide_loom_kernel.infrastructure.runtime.files", "safe_component");
    loom::Outcome checked = loom::try_call([&] { return safe_component(browser_id); });
    checked.reraise_unless(g["ValueError"]);
    return !checked.failed();
}

void require_plain_browser_id(const loom::Scope& g, py::handle browser_id) {
    if (!is_plain_browser_id(g, browser_id)) {
        py::str message = py::str(
                              "Browser id {!r} is not valid: an id must not be empty, \".\" or "
                              "\"..\", nor hold a path separator or NUL.")
                              .format(browser_id);
        loom::raise(g["RegistryInvalidParamError"](message));
    }
}

}  // namespace fleet
