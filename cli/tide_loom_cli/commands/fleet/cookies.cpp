// Cookie input: inline JSON or a JSON file.
#include "fleet.hpp"

namespace fleet {
namespace {

void bind_required_cookie_fields(const loom::Module& m) {
    m.bind("_REQUIRED_COOKIE_FIELDS", py::make_tuple("name", "value", "domain"));
}
LOOM_BIND("_REQUIRED_COOKIE_FIELDS", bind_required_cookie_fields);

LOOM_DEF("_parse_cookie_input", not_built_body<1>, .params = {loom::arg("raw").ann("str")},
         .returns = "list[dict]",
         .doc = "Parse cookie input from inline JSON string or file path.");

}  // namespace
}  // namespace fleet
