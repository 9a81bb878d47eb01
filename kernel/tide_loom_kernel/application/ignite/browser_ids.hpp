// The one check every entry makes on the ids it is given, before any name, directory or trace
// line is derived from them.
#pragma once

#include "ignite.hpp"

namespace ignite {

// A str that is one plain name (see is_plain_name in outside_text.hpp).
bool is_valid_browser_id(py::handle id);

// The message of the failure for an id that is not.
py::str invalid_browser_id_message(py::handle id);

}  // namespace ignite
