// The refusal of a profile import while Chrome runs in the source profile's user-data
// directory, shared by `browser create --source-profile` and `browser import-profile`.
#pragma once

#include "fleet.hpp"

namespace fleet {

// How a command words the refusal's subject. Each is a format template that may name the
// source profile as {name}; both end in a blank.
struct ProfileInUseWording {
    const char* others_running;  // other profiles of the user-data directory are running
    const char* undetermined;    // Chrome runs there, but which profile is not known
};

// Raises RegistryBrowserRunningError when Chrome runs in a local source profile's user-data
// directory (checked on Windows only; a chrome-direct browser's own profile is exempt).
void check_chrome_profile_lock(const loom::Scope& g, py::handle source, py::handle registry,
                               const ProfileInUseWording& wording);

}  // namespace fleet
