// The ids check shared by the start and the binary prefetch.
#include "browser_ids.hpp"

#include "outside_text.hpp"

namespace ignite {

bool is_valid_browser_id(py::handle id) {
    return is_plain_name(id);
}

py::str invalid_browser_id_message(py::handle id) {
    // An id may be any length: the message shows its start.
    return py::str("Invalid browser id: ") + cut_long_text(loom::repr(id));
}

}  // namespace ignite
