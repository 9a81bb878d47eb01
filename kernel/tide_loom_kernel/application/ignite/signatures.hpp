// What a callable of the host (or one a test put in its place) takes, read from its signature.
#pragma once

#include "ignite.hpp"

namespace ignite {

// Whether `function` takes the keyword `name` (by name or through **kwargs); false when its
// signature cannot be read. A keyword only some hosts know is passed where it is taken.
bool takes_keyword(const loom::Scope& g, const py::object& function, const char* name);

}  // namespace ignite
