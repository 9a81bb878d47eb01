// `browser import-profile`: a profile's contents copied into a registry browser.
#include "declarations.hpp"

namespace fleet {
namespace {

// Declares the command's typer signature. py::ellipsis makes browser_id and profile_id required
// arguments, and allow_restart_chrome reuses the shared option that `browser open` also takes. The
// 4 in not_built_body equals the four parameters listed.
LOOM_DEF(
    "browser_import_profile", not_built_body<4>,
    .params = {loom::arg("ctx").ann("typer.Context"),
               loom::arg("browser_id", argument(g, py::ellipsis(), "Target browser ID")).ann("str"),
               loom::arg("profile_id",
                         argument(g, py::ellipsis(), "Source profile ID (from list-profiles)"))
                   .ann("str"),
               loom::arg("allow_restart_chrome", allow_restart_chrome_option(g)).ann("bool")},
    .returns = "None", .doc = "Import a profile into a browser (cookies, localStorage, etc.).");

}  // namespace
}  // namespace fleet
