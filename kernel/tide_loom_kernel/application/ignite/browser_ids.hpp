// The one check every entry makes on the ids it is given, before any name or directory is
// derived from them.
#pragma once

#include "ignite.hpp"

namespace ignite {

// Ids name directories, records and locks: each must be one plain path component.
bool is_plain_path_component(const py::str& id);

// The message of the failure for an id that is not.
py::str invalid_browser_id_message(const py::str& id);

}  // namespace ignite
