// `proxy regions`: the dynamic proxy regions the server offers.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("proxy_regions", not_built_body<1>, .params = {loom::arg("ctx").ann("typer.Context")},
         .returns = "None", .doc = "List available proxy regions.");

}  // namespace
}  // namespace fleet
