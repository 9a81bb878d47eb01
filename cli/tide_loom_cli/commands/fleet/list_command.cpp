// `browser list`: the registry's browsers with their live state.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("browser_list", not_built_body<1>, .params = {loom::arg("ctx").ann("typer.Context")},
         .returns = "None", .doc = "List all browsers.");

}  // namespace
}  // namespace fleet
