// The warning that a new static proxy takes effect only after a restart.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("_static_proxy_restart_warning", not_built_body<3>,
         .params = {loom::arg("browser_id").ann("str"), loom::arg("browser_name").ann("str"),
                    loom::arg("static_proxy_id").ann("int")},
         .returns = "str | None",
         .doc = "Return a restart hint when changing static proxy on a running browser.");

}  // namespace
}  // namespace fleet
