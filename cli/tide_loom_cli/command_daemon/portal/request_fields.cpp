// Single values out of an open request: session, intent and output format from "globals", the
// client's parameters, the two per-request session overrides and the server environment.
// Readers never change the request; every dictionary they return is new.
#include "../daemon_request.hpp"
#include "portal.hpp"

namespace portal {
namespace {

// A falsy entry stands for {}; anything else goes through dict(), pairs included.
py::object lenient(const loom::Scope& g, const py::object& params, const char* key) {
    // For example, globals=None gives {}, and globals=[("session", "a")] gives {"session": "a"}. A
    // truthy value that dict() cannot take raises from here.
    py::object value = params.attr("get")(key);
    if (!loom::truthy(value)) {
        return py::dict();
    }
    return g["dict"](value);
}

py::object globals_entry(const loom::Scope& g, const py::object& params, const char* key) {
    // The request's globals are rebuilt by lenient on every call, so a lookup never changes
    // params.
    return lenient(g, params, "globals").attr("get")(g.name(key));
}

py::object target_session(loom::Scope g, py::object params) {
    py::object session = globals_entry(g, params, "session");
    // For example, None, "" and 0 all give "", while 7 gives "7".
    if (!loom::truthy(session)) {
        return py::str("");
    }
    return loom::to_str(session);
}
LOOM_DEF("_target_session", target_session, .params = {loom::arg("params").ann("dict")},
         .returns = "str");

py::object intent(loom::Scope g, py::object params) {
    py::object value = globals_entry(g, params, "intent");
    // A falsy intent gives None rather than "", unlike the session.
    if (!loom::truthy(value)) {
        return py::none();
    }
    return loom::to_str(value);
}
LOOM_DEF("_intent", intent, .params = {loom::arg("params").ann("dict")}, .returns = "str | None");

py::object output_format(loom::Scope g, py::object params) {
    py::object value = globals_entry(g, params, "format");
    // A missing format (None) or a value that is not an OutputFormat member raises ValueError and
    // falls back to JSON. Any other exception propagates.
    loom::Outcome member = loom::try_call([&] { return g["OutputFormat"](value); });
    member.reraise_unless(PyExc_ValueError);
    if (member.failed()) {
        return g["OutputFormat"].attr("JSON");
    }
    return member.value();
}
LOOM_DEF("_output_format", output_format, .params = {loom::arg("params").ann("dict")},
         .returns = "OutputFormat");

py::object command_params(loom::Scope g, py::object params) {
    return daemon_request::command_params(g, params);
}
LOOM_DEF("_command_params", command_params, .params = {loom::arg("params").ann("dict")},
         .returns = "dict");

// The integer an "env" entry spells, or None when it is missing or spells none.
py::object env_integer(const loom::Scope& g, const py::object& params, const py::object& key) {
    // For example, " 30 " strips to 30, "abc" gives None, and a key that is absent or None gives
    // None.
    py::object value = lenient(g, params, "env").attr("get")(key);
    if (value.is_none()) {
        return py::none();
    }
    loom::Outcome converted =
        loom::try_call([&] { return loom::to_int(loom::to_str(value).attr("strip")()); });
    // Only conversion failures map to None. Any other exception is re-raised.
    if (converted.failed_with(PyExc_TypeError) || converted.failed_with(PyExc_ValueError)) {
        return py::none();
    }
    if (converted.failed()) {
        converted.reraise();
    }
    return converted.value();
}

py::object request_idle_timeout_override(loom::Scope g, py::object params) {
    py::object seconds = env_integer(g, params, g["TIDELOOM_SESSION_IDLE_TIMEOUT"]);
    // For example, "45" gives 45, while "0" or "-3" gives None, so the session's own idle timeout
    // applies.
    if (!seconds.is_none() && seconds > py::int_(0)) {
        return seconds;
    }
    return py::none();
}
LOOM_DEF("_request_idle_timeout_override", request_idle_timeout_override,
         .params = {loom::arg("params").ann("dict")}, .returns = "int | None");

py::object request_session_limit_override(loom::Scope g, py::object params) {
    py::object limit = env_integer(g, params, g.name("TIDE_LOOM_SESSION_LIMIT"));
    // -1 lifts the limit; 0 and anything below -1 mean nothing.
    if (!limit.is_none() && (limit.equal(py::int_(-1)) || limit >= py::int_(1))) {
        return limit;
    }
    return py::none();
}
LOOM_DEF("_request_session_limit_override", request_session_limit_override,
         .params = {loom::arg("params").ann("dict")}, .returns = "int | None");

py::object server_env(py::object params) {
    py::object env = params.attr("get")("env");
    py::dict result;
    // Unlike lenient, only a real dict counts here; a list of pairs yields {}.
    if (!loom::is_dict(env)) {
        return result;
    }
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(env)) {
        if (!value.is_none()) {
            // None values are dropped and the rest become strings, so {"A": 1, "B": None} gives
            // {"A": "1"}.
            result[loom::to_str(key)] = loom::to_str(value);
        }
    }
    return result;
}
LOOM_DEF("_server_env", server_env, .params = {loom::arg("params").ann("dict")},
         .returns = "dict[str, str]");

}  // namespace
}  // namespace portal
