// A browser's kind, as a record holds it or as --type gives it.
#include "fleet.hpp"

namespace fleet {

bool is_browser_type(const loom::Scope& g, py::handle type, const char* member) {
    return type.equal(g["BrowserType"].attr(member));
}

}  // namespace fleet
