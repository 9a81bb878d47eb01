// "stealth-extract": its typed parameters, the host's URL check and the login callback the host
// calls while it extracts.
#include "courier.hpp"

namespace courier {
namespace {

// url has no default, so it must be declared first, since a dataclass does not allow a field
// without a default after fields that have one.
void define_stealth_extract_args(const loom::Module& m) {
    py::object args = loom::new_class(m, {.name = "_StealthExtractArgs"}, [](loom::ClassBody& c) {
        c.field("url", "str");
        c.field("content_type", "str", py::str("markdown"));
        c.field("custom_proxy", "str | None", py::none());
        c.field("static_proxy", "int | None", py::none());
        c.field("dynamic_proxy", "str | None", py::none());
        c.field("timeout", "int", py::int_(30));
        c.field("render_wait", "int", py::int_(0));
        c.field("output", "str | None", py::none());
    });
    // Frozen, so the parsed record cannot be changed after the parse.
    m.bind("_StealthExtractArgs", m.scope()["dataclass"](args, "frozen"_a = true));
}
LOOM_BIND("_StealthExtractArgs", define_stealth_extract_args);

// `value or fallback`
py::object or_default(const py::object& value, py::object fallback) {
    // Any false value, such as "", 0 or None, is replaced by the fallback.
    return loom::truthy(value) ? value : fallback;
}

// The record from the parameters; the first bad field, in the record's order, fails the parse.
py::object build_args(const loom::Scope& g, const py::object& values) {
    // raw_static_proxy is only read here; its conversion happens in record order below.
    py::object get = values.attr("get");
    py::object raw_static_proxy = get("static_proxy");
    // A missing or empty url becomes "", which is left to the host's URL check.
    py::object url = loom::to_str(or_default(get("url"), py::str("")));
    // For example, "HTML" becomes "html"; a missing or empty value gives "markdown".
    py::object content_type =
        loom::lower(loom::to_str(or_default(get("content_type"), py::str("markdown"))));
    py::object custom_proxy = g["_none_or_str"](get("custom_proxy"));
    // Only None is tested here, so a static_proxy of 0 stays 0, while a timeout of 0 falls back to
    // 30 below.
    py::object static_proxy =
        raw_static_proxy.is_none() ? py::object(py::none()) : loom::to_int(raw_static_proxy);
    py::object dynamic_proxy = g["_none_or_str"](get("dynamic_proxy"));
    // A non-numeric timeout such as "soon" makes to_int raise, which the parse answers as
    // CLI_INVALID_ARGUMENT.
    py::object timeout = loom::to_int(or_default(get("timeout"), py::int_(30)));
    py::object render_wait = loom::to_int(or_default(get("render_wait"), py::int_(0)));
    py::object output = g["_none_or_str"](get("output"));
    return g["_StealthExtractArgs"](
        "url"_a = url, "content_type"_a = content_type, "custom_proxy"_a = custom_proxy,
        "static_proxy"_a = static_proxy, "dynamic_proxy"_a = dynamic_proxy, "timeout"_a = timeout,
        "render_wait"_a = render_wait, "output"_a = output);
}

// Returns either the record or an ErrorResponse; the caller tells them apart with isinstance.
py::object parse_stealth_extract_params(loom::Scope g, py::object params) {
    py::object values = g["_command_params"](params);
    // An empty dict is rejected here, before any field is looked at.
    if (!loom::truthy(values)) {
        return error_response(g, py::str("Missing parsed command parameters for stealth-extract."),
                              "CLI_INVALID_ARGUMENT");
    }
    // Only TypeError and ValueError become responses; any other failure is raised again below.
    loom::Outcome parsed = loom::try_call([&] { return build_args(g, values); });
    if (parsed.failed_with(PyExc_TypeError) || parsed.failed_with(PyExc_ValueError)) {
        auto handling = parsed.handling();
        return error_response(g, parsed.message(), "CLI_INVALID_ARGUMENT");
    }
    if (parsed.failed()) {
        parsed.reraise();
    }
    return parsed.value();
}
LOOM_DEF("_parse_stealth_extract_params", parse_stealth_extract_params,
         .params = {loom::arg("params").ann("dict")},
         .returns = "_StealthExtractArgs | ErrorResponse");

// The host functions are imported at call time, on each call, not when the module loads.
py::object handle_stealth_extract(loom::Scope g, py::object params) {
    const char* host = "tide_loom_cli.commands.stealth_extract";
    py::object validate_url = g.import_from(host, "_validate_url");
    py::object execute_stealth_extract = g.import_from(host, "execute_stealth_extract");
    py::object parsed = g["_parse_stealth_extract_params"](params);
    if (py::isinstance(parsed, g["ErrorResponse"])) {
        return parsed;
    }
    // What the check returns, not parsed.url, is what is passed on as the url.
    loom::Outcome checked = loom::try_call([&] { return validate_url(g.attr(parsed, "url")); });
    if (checked.failed()) {
        // Any exception from the check, whatever its type, is reported as CLI_INVALID_ARGUMENT
        // with its message.
        auto handling = checked.handling();
        return error_response(g, checked.message(), "CLI_INVALID_ARGUMENT");
    }
    // Whatever the extraction raises goes to the daemon.
    return execute_stealth_extract(
        "url"_a = checked.value(), "content_type"_a = g.attr(parsed, "content_type"),
        "proxy"_a = g.attr(parsed, "custom_proxy"),
        "static_proxy"_a = g.attr(parsed, "static_proxy"),
        "dynamic_proxy"_a = g.attr(parsed, "dynamic_proxy"),
        "timeout"_a = g.attr(parsed, "timeout"), "render_wait"_a = g.attr(parsed, "render_wait"),
        "output"_a = g.attr(parsed, "output"),
        "require_auth"_a = g["_require_stealth_extract_auth"]);
}
LOOM_DEF("_handle_stealth_extract", handle_stealth_extract,
         .params = {loom::arg("params").ann("dict")}, .returns = "CliResponse");

// The host calls this while it extracts: none when an API key is at hand (a key found only in
// the environment is stored first), else the response asking for one.
py::object require_stealth_extract_auth(loom::Scope g) {
    // Imported on each call, while the host runs the extraction.
    const char* auth = "tide_loom_cli.conf.auth";
    py::object build_auth_error_message = g.import_from(auth, "build_auth_error_message");
    py::object get_settings = g.import_from(auth, "get_settings");
    py::object save_api_key = g.import_from(auth, "save_api_key");
    py::object api_key_variable = g.import_from("tide_loom_cli.conf.env", "TIDELOOM_API_KEY");

    py::object settings = get_settings();
    // A stored key wins, and the environment is not read.
    if (loom::truthy(g.attr(settings, "api_key"))) {
        return py::none();
    }
    py::object env_key = g.attr(g["os"], "environ").attr("get")(api_key_variable);
    if (loom::truthy(env_key)) {
        // An OSError while saving is swallowed and the call still returns None, since the key is
        // in the environment; any other error is raised again.
        loom::Outcome saved = loom::try_call([&] { return save_api_key(env_key); });
        saved.reraise_unless(PyExc_OSError);
        return py::none();
    }
    // Built directly as an ErrorResponse, with error_name from cli_error_name.
    py::object code = error_code(g, "CLI_AUTH_REQUIRED");
    py::object message = build_auth_error_message("stealth-extract");
    return g["ErrorResponse"]("error"_a = message, "error_code"_a = code,
                              "error_name"_a = g["cli_error_name"](code));
}
LOOM_DEF("_require_stealth_extract_auth", require_stealth_extract_auth,
         .returns = "ErrorResponse | None");

}  // namespace
}  // namespace courier
