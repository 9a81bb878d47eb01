// The failed-open record and the fresh retry: declared with their final signatures, not written
// yet.
#include "portal.hpp"

namespace portal {
namespace {

LOOM_DEF("_retry_open_with_fresh_after_communication_failure", not_built_coroutine<5>,
         .params = {loom::kw("params").ann("dict"),
                    loom::kw("open_params").ann("OpenParams | None"), loom::kw("error").ann("str"),
                    loom::kw("browser_key", py::none()).ann("str | None"),
                    loom::kw("session_name", py::str("")).ann("str")},
         .returns = "CliResponse | None");

LOOM_DEF("_record_open_failed", not_built_body<5>,
         .params = {loom::kw("registry").ann("SessionRegistry | None"),
                    loom::kw("session_name").ann("str"), loom::kw("browser_key").ann("str | None"),
                    loom::kw("open_params").ann("OpenParams | None"), loom::kw("error").ann("str")},
         .returns = "None");

}  // namespace
}  // namespace portal
