// The ids check shared by the start and the binary prefetch.
#include "browser_ids.hpp"

#include "outside_text.hpp"

namespace ignite {

bool is_valid_browser_id(py::handle id) {
    return is_plain_name(id);
}

py::str invalid_browser_id_message(py::handle id) {
    return py::str("Invalid browser id: ") + loom::repr(id);
}

}  // namespace ignite
