// The fresh retry after a session communication failure: declared with its final signature, not
// written yet.
#include "portal.hpp"

namespace portal {
namespace {

LOOM_DEF("_retry_open_with_fresh_after_communication_failure", not_built_coroutine<5>,
         .params = {loom::kw("params").ann("dict"),
                    loom::kw("open_params").ann("OpenParams | None"), loom::kw("error").ann("str"),
                    loom::kw("browser_key", py::none()).ann("str | None"),
                    loom::kw("session_name", py::str("")).ann("str")},
         .returns = "CliResponse | None");

}  // namespace
}  // namespace portal
