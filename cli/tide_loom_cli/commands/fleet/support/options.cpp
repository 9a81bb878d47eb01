// Option text turned into the values the commands store, send or show.
#include <cstdint>
#include <limits>
#include <string_view>

#include "fleet.hpp"

namespace fleet {

// Both branches raise RegistryInvalidParamError with `message`; when a `cause` is given it is
// chained, so the original error stays visible under the parameter error.
void invalid_param(const loom::Scope& g, py::handle message, py::handle cause) {
    if (cause) {
        loom::raise_from(g["RegistryInvalidParamError"](message), cause);
    }
    loom::raise(g["RegistryInvalidParamError"](message));
}

// The id must fit a signed 64-bit integer: 9223372036854775807 passes and 9223372036854775808 is
// refused. None means no static proxy was given and always passes.
void require_static_proxy_id_in_range(const loom::Scope& g, py::handle static_proxy_id) {
    py::int_ largest(std::numeric_limits<std::int64_t>::max());
    if (!static_proxy_id.is_none() && static_proxy_id > largest) {
        invalid_param(g, py::str("--static-proxy {} is not a static proxy id: ids go up to {}.")
                             .format(static_proxy_id, largest));
    }
}

namespace {

// Case and surrounding blanks are ignored: " Yes " becomes "yes" and gives true, "OFF" gives
// false. None stays none because the option was not given. Any other text, the empty string
// included, raises.
py::object parse_private_option(loom::Scope g, py::object value) {
    if (value.is_none()) {
        return py::none();
    }
    py::str normalized = loom::lower(value.attr("strip")());
    bool is_true = loom::contains(py::make_tuple("1", "true", "yes", "y", "on"), normalized);
    if (is_true || loom::contains(py::make_tuple("0", "false", "no", "n", "off"), normalized)) {
        return py::bool_(is_true);
    }
    invalid_param(g, py::str("--private must be true or false"));
}
LOOM_DEF("_parse_private_option", parse_private_option,
         .params = {loom::arg("value").ann("str | None")}, .returns = "bool | None",
         .doc = "Parse --private true|false for browser-level stealth mode.");

// Turns the parsed --private value into a mode: true gives "private" and false gives "normal".
// None stays none, so a caller can tell "not given" apart from "normal".
py::object mode_from_private(loom::Scope, py::object value) {
    if (value.is_none()) {
        return py::none();
    }
    return py::str(loom::truthy(value) ? "private" : "normal");
}
LOOM_DEF("_mode_from_private", mode_from_private, .params = {loom::arg("value").ann("bool | None")},
         .returns = "str | None");

// Runs validate_custom_proxy_url and returns its result. A ValueError it raises is reported as a
// parameter error with the same message, chained to it. Other errors pass through.
py::object validate_custom_proxy_param(loom::Scope g, py::object value) {
    loom::Outcome checked = loom::try_call([&] { return g["validate_custom_proxy_url"](value); });
    checked.reraise_unless(g["ValueError"]);
    if (checked.failed()) {
        auto handling = checked.handling();
        invalid_param(g, checked.message(), checked.error());
    }
    return checked.value();
}
LOOM_DEF("_validate_custom_proxy_param", validate_custom_proxy_param,
         .params = {loom::arg("value").ann("str | None")}, .returns = "str | None");

// Characters a POSIX shell reads literally outside quotes.
bool is_shell_safe(Py_UCS4 c) {
    // Only ASCII letters and digits count. An accented letter such as é makes the whole argument
    // quoted.
    constexpr std::string_view kPunctuation = "@%+=:,./_-";
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // The c < 0x80 test stops the cast to char from truncating a wide character onto a listed
    // byte. For example, U+0140 truncates to 0x40, which is '@'.
    return c < 0x80 && kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// POSIX single-quote form, so the restart command can be pasted into a shell as it is: the
// daemon builds the same command line with this function.
py::object quote_command_arg(loom::Scope g, py::object value) {
    if (!loom::is_str(value)) {
        loom::raise(g["TypeError"]("_quote_command_arg() expects a str"));
    }
    // An empty string is never left bare: it comes back as '', so the shell still receives one
    // empty argument.
    bool safe = loom::text_length(value) > 0;
    for (char32_t c : loom::chars(value)) {
        safe = safe && is_shell_safe(c);
    }
    if (safe) {
        return value;
    }
    // Each embedded quote closes the quoting, adds a double-quoted quote, and reopens it. For
    // example, it's becomes 'it'"'"'s'.
    py::object inner = value.attr("replace")("'", "'\"'\"'");
    return py::str("'") + inner + py::str("'");
}
LOOM_DEF("_quote_command_arg", quote_command_arg, .params = {loom::arg("value").ann("str")},
         .returns = "str");

// The message is lowered first, then each phrase is looked for anywhere in it. The first match
// answers true; no match gives false.
py::object is_stealth_server_limit_error(loom::Scope, py::object message) {
    py::str lower = loom::lower(message);
    for (const char* phrase :
         {"number of stealth browsers has reached the limit",
          "number of api browsers has reached the limit", "reached the limit for your account",
          "current subscription has reached its browser limit", "quota exceeded"}) {
        if (loom::contains(lower, py::str(phrase))) {
            return py::bool_(true);
        }
    }
    return py::bool_(false);
}
LOOM_DEF("_is_stealth_server_limit_error", is_stealth_server_limit_error,
         .params = {loom::arg("message").ann("str")}, .returns = "bool",
         .doc = "Detect server-side stealth quota errors without enforcing a client-side count.");

// Only normal or private is accepted, ignoring case and surrounding blanks. The lowered form is
// returned, so " Private " gives "private".
py::object normalize_browser_mode(loom::Scope g, py::object value) {
    py::str mode = loom::lower(value.attr("strip")());
    if (mode.not_equal(py::str("normal")) && mode.not_equal(py::str("private"))) {
        invalid_param(g, py::str("--mode must be one of: normal, private"));
    }
    return mode;
}
LOOM_DEF("_normalize_browser_mode", normalize_browser_mode,
         .params = {loom::arg("value").ann("str")}, .returns = "str");

}  // namespace
}  // namespace fleet
