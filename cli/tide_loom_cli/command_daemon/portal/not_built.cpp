// Functions whose work is not written yet still load with their final declarations; calling
// one says so instead of doing nothing.
#include "portal.hpp"

namespace portal {

void not_built(const loom::Scope& g) {
    py::object name = g.function().attr("__qualname__");
    loom::raise(g["NotImplementedError"](py::str("{} is not built yet").format(name)));
}

}  // namespace portal
