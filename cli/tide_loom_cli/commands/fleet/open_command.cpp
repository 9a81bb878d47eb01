// `browser open`: hands the open action for a registry browser to the command daemon.
#include "declarations.hpp"

namespace fleet {
namespace {

LOOM_DEF(
    "portal", not_built_body<5>,
    .params = {loom::arg("ctx").ann("typer.Context"),
               loom::arg("browser_id", argument(g, py::ellipsis(), "Browser ID", "BROWSER_ID"))
                   .ann("str"),
               loom::arg("url", argument(g, py::none(), "URL to open", "URL")).ann("str | None"),
               loom::arg("headed", option(g, py::bool_(false), "--headed",
                                          "Show browser UI (default: headless)"))
                   .ann("bool"),
               loom::arg("allow_restart_chrome", allow_restart_chrome_option(g)).ann("bool")},
    .returns = "None", .doc = "Open URL in a browser (type auto-detected from registry).");

}  // namespace
}  // namespace fleet
