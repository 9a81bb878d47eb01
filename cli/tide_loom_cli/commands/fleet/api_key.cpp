// Which API key the command side holds: the gate before server calls, and the key's hash.
#include "fleet.hpp"

namespace fleet {
namespace {

LOOM_DEF("_current_api_key_hash", not_built_body<0>, .returns = "str | None");

LOOM_DEF("_require_api_key", not_built_body<1>, .params = {loom::arg("command").ann("str")},
         .returns = "Settings");

}  // namespace
}  // namespace fleet
