// Shared by the import command and its Chrome profile lock check.
#pragma once

#include "fleet.hpp"

namespace fleet {

// Raises RegistryBrowserRunningError when Chrome runs in a local source profile's user-data
// directory (checked on Windows only; a chrome-direct browser's own profile is exempt).
void check_chrome_profile_lock(const loom::Scope& g, py::handle source, py::handle registry);

}  // namespace fleet
