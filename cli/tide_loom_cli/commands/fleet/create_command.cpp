// `browser create`: a new browser, on the server first for a stealth browser.
#include "declarations.hpp"

namespace fleet {
namespace {

// Declares browser_create with ten parameters, ctx included, the count given to
// not_built_body<10>. The ellipsis default makes --type, --name and --desc required. The other
// options default to None, except --confirm-before-use, which defaults to false and takes a plain
// bool with a single flag. The proxy and --private declarations come from the shared helpers,
// which build a new object on each call.
LOOM_DEF(
    "browser_create", not_built_body<10>,
    .params = {loom::arg("ctx").ann("typer.Context"),
               loom::arg("type", option(g, py::ellipsis(), "--type",
                                        "Browser type: chrome, chrome-direct, stealth"))
                   .ann("BrowserType"),
               loom::arg("name",
                         option(g, py::ellipsis(), "--name", "Browser name (500 characters max)"))
                   .ann("str"),
               loom::arg("desc",
                         option(g, py::ellipsis(), "--desc", "Description (500 characters max)"))
                   .ann("str"),
               loom::arg("source_profile", option(g, py::none(), "--source-profile",
                                                  "Source profile ID from browser list-profiles"))
                   .ann("str | None"),
               loom::arg("dynamic_proxy", dynamic_proxy_option(g)).ann("str | None"),
               loom::arg("custom_proxy", custom_proxy_option(g)).ann("str | None"),
               loom::arg("static_proxy", static_proxy_option(g)).ann("int | None"),
               loom::arg("private", private_option(g)).ann("str | None"),
               loom::arg("confirm_before_use", option(g, py::bool_(false), "--confirm-before-use",
                                                      "Require user confirmation before each use"))
                   .ann("bool")},
    .returns = "None", .doc = "Create a browser.");

}  // namespace
}  // namespace fleet
