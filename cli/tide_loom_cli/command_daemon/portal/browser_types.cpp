// Open parameters carry the browser type as its stored value, not as the enum member.
#include "portal.hpp"

namespace portal {

bool is_stealth_value(const loom::Scope& g, const py::object& value) {
    return value.equal(g["BrowserType"].attr("STEALTH").attr("value"));
}

}  // namespace portal
