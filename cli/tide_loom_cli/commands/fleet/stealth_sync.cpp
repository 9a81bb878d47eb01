// Keeping the local stealth browsers in line with the server, both ways.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("_sync_stealth_from_server", not_built_body<1>,
         .params = {loom::arg("registry").ann("Registry")}, .returns = "None",
         .doc = "Sync stealth browsers from server to local registry (fail-open).");

LOOM_DEF("_sync_stealth_proxy_to_server", not_built_body<1>,
         .params = {loom::arg("browser").ann("object")}, .returns = "None",
         .doc = "Best-effort sync for local legacy proxy state before start-config.");

}  // namespace
}  // namespace fleet
