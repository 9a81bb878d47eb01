// `browser delete`: a browser off the server (stealth) and out of the registry.
#include "declarations.hpp"

namespace fleet {
namespace {

LOOM_DEF("browser_delete", not_built_body<2>,
         .params = {loom::arg("ctx").ann("typer.Context"),
                    loom::arg("browser_id", browser_id_argument(g)).ann("str")},
         .returns = "None", .doc = "Delete a browser.");

}  // namespace
}  // namespace fleet
