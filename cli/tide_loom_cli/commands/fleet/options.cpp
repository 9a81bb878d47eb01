// Option text turned into the values the commands store, send or show.
#include "fleet.hpp"

namespace fleet {
namespace {

// The annotations allow three results, True, False and None, from a text or None input.
LOOM_DEF("_parse_private_option", not_built_body<1>,
         .params = {loom::arg("value").ann("str | None")}, .returns = "bool | None",
         .doc = "Parse --private true|false for browser-level stealth mode.");

// Takes the bool | None that _parse_private_option is annotated to return.
LOOM_DEF("_mode_from_private", not_built_body<1>, .params = {loom::arg("value").ann("bool | None")},
         .returns = "str | None");

// Both its input and its result may be None.
LOOM_DEF("_validate_custom_proxy_param", not_built_body<1>,
         .params = {loom::arg("value").ann("str | None")}, .returns = "str | None");

LOOM_DEF("_quote_command_arg", not_built_body<1>, .params = {loom::arg("value").ann("str")},
         .returns = "str");

// Takes the server's message text, not an error object.
LOOM_DEF("_is_stealth_server_limit_error", not_built_body<1>,
         .params = {loom::arg("message").ann("str")}, .returns = "bool",
         .doc = "Detect server-side stealth quota errors without enforcing a client-side count.");

// Takes a string and returns a string; unlike the option helpers above, it has no None case.
LOOM_DEF("_normalize_browser_mode", not_built_body<1>, .params = {loom::arg("value").ann("str")},
         .returns = "str");

}  // namespace
}  // namespace fleet
