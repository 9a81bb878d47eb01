// Removal of the kernel's legacy per-browser record after a delete.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("_delete_legacy_browser_record", not_built_body<1>,
         .params = {loom::arg("browser_id").ann("str")}, .returns = "None",
         .doc = "Remove legacy kernel browser_record.json for a deleted browser.");

}  // namespace
}  // namespace fleet
