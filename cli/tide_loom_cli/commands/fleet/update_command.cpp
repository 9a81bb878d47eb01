// `browser update`: name, description, mode, proxy and confirmation of one browser.
#include "declarations.hpp"

namespace fleet {
namespace {

// Each option defaults to None, so an option left off the command line reads as None and can be
// told apart from one given a value. `--no-proxy` is the only plain flag and defaults to False.
// `--confirm-before-use` pairs with `--no-confirm-before-use`, so it has three states: None when
// neither is given, otherwise True or False. The `.ann` strings are the type annotations attached
// to each parameter. The list holds twelve parameters, ctx included.
LOOM_DEF(
    "browser_update", not_built_body<12>,
    .params = {loom::arg("ctx").ann("typer.Context"),
               loom::arg("browser_id", browser_id_argument(g)).ann("str"),
               loom::arg("name", option(g, py::none(), "--name", "New name (500 characters max)"))
                   .ann("str | None"),
               loom::arg("desc", option(g, py::none(), "--desc",
                                        "New description (overwrites existing, 500 characters "
                                        "max)"))
                   .ann("str | None"),
               loom::arg("desc_append",
                         option(g, py::none(), "--desc-append",
                                "Append to existing description (newline-separated, final "
                                "description 500 characters max)"))
                   .ann("str | None"),
               loom::arg("mode", option(g, py::none(), "--mode", "Profile mode: normal, private"))
                   .ann("str | None"),
               loom::arg("dynamic_proxy", dynamic_proxy_option(g)).ann("str | None"),
               loom::arg("custom_proxy", custom_proxy_option(g)).ann("str | None"),
               loom::arg("static_proxy", static_proxy_option(g)).ann("int | None"),
               loom::arg("no_proxy",
                         option(g, py::bool_(false), "--no-proxy", "Remove all proxy settings"))
                   .ann("bool"),
               loom::arg("private", private_option(g)).ann("str | None"),
               loom::arg("confirm_before_use",
                         option(g, py::none(), "--confirm-before-use/--no-confirm-before-use",
                                "Require user confirmation before each use. Also accepts "
                                "--confirm-before-use true|false."))
                   .ann("bool | None")},
    .returns = "None", .doc = "Update browser settings.");

}  // namespace
}  // namespace fleet
