// Browser ids become path components: only a plain name may.
#include "fleet.hpp"

namespace fleet {

bool is_plain_browser_id(py::handle browser_id) {
    py::str text = loom::to_str(browser_id);
    if (!loom::truthy(text) || text.equal(py::str(".")) || text.equal(py::str(".."))) {
        return false;
    }
    for (const py::str& forbidden : {py::str("/"), py::str("\\"), py::str("\0", 1)}) {
        if (loom::contains(text, forbidden)) {
            return false;
        }
    }
    return true;
}

}  // namespace fleet
