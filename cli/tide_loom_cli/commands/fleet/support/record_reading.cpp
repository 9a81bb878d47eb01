// Reading what records and answers hold: a browser's kind, an attribute that may be missing.
#include "fleet.hpp"

namespace fleet {

py::object attr_or_none(const loom::Scope& g, py::handle obj, const char* name) {
    return g["getattr"](obj, name, py::none());
}

bool is_browser_type(const loom::Scope& g, py::handle type, const char* member) {
    return type.equal(g["BrowserType"].attr(member));
}

}  // namespace fleet
