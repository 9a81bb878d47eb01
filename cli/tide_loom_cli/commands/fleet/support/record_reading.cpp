// Reading what records hold: a browser's kind.
#include "fleet.hpp"

namespace fleet {

bool is_browser_type(const loom::Scope& g, py::handle type, const char* member) {
    return type.equal(g["BrowserType"].attr(member));
}

}  // namespace fleet
