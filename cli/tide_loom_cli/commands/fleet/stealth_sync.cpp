// The local stealth browsers brought in line with the server's list.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("_sync_stealth_from_server", not_built_body<1>,
         .params = {loom::arg("registry").ann("Registry")}, .returns = "None",
         .doc = "Sync stealth browsers from server to local registry (fail-open).");

}  // namespace
}  // namespace fleet
