// `browser list-profiles`: local Chrome profiles and managed browser profiles.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("browser_list_profiles", not_built_body<1>,
         .params = {loom::arg("ctx").ann("typer.Context")}, .returns = "None",
         .doc = "List available browser profiles (local + managed).");

}  // namespace
}  // namespace fleet
