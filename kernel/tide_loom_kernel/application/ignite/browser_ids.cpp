// The ids check shared by the start and the binary prefetch.
#include "browser_ids.hpp"

#include <string>

namespace ignite {

bool is_plain_path_component(const py::str& id) {
    for (const char* reserved : {"", ".", ".."}) {
        if (id.equal(py::str(reserved))) {
            return false;
        }
    }
    return !loom::contains(id, py::str("/")) && !loom::contains(id, py::str(std::string(1, '\0')));
}

py::str invalid_browser_id_message(const py::str& id) {
    return py::str("Invalid browser id: ") + loom::repr(id);
}

}  // namespace ignite
