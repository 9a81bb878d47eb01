// The Chrome profile directory a chrome-direct browser opens.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("_chrome_profile_directory_from_path", not_built_body<1>,
         .params = {loom::arg("path").ann("str | None")}, .returns = "str | None");

LOOM_DEF("_last_used_chrome_profile_directory", not_built_body<0>, .returns = "str | None");

LOOM_DEF("_resolve_chrome_direct_profile_directory", not_built_body<1>,
         .params = {loom::arg("browser").ann("object")}, .returns = "str | None");

}  // namespace
}  // namespace fleet
