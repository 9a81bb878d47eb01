// Cookie input: inline JSON or a JSON file.
#include "profile_input/cookie_input.hpp"

namespace fleet {
namespace {

// check_cookie reads this tuple back from the module scope by name, not from this function.
void bind_required_cookie_fields(const loom::Module& m) {
    m.bind("_REQUIRED_COOKIE_FIELDS", py::make_tuple("name", "value", "domain"));
}
LOOM_BIND("_REQUIRED_COOKIE_FIELDS", bind_required_cookie_fields);

// The decoded JSON of inline text, or of the file the text names.
py::object decode_cookie_text(const loom::Scope& g, const py::object& text) {
    py::object loads = g.import_from("json", "loads");
    // Text starting with { or [ after the caller's strip is treated as inline JSON. Anything else
    // is a path, so input like 42 or "x" is looked up as a file name.
    if (loom::truthy(text.attr("startswith")("{")) || loom::truthy(text.attr("startswith")("["))) {
        require_cookie_json_bounds(g, text);
        return loads(text);
    }
    require_cookie_path_text(g, text);
    // expanduser runs before resolve, so "~/cookies.json" becomes an absolute path before the
    // existence check and the not-found message.
    py::object cookie_path =
        g.import_from("pathlib", "Path")(text).attr("expanduser")().attr("resolve")();
    if (!loom::truthy(cookie_path.attr("exists")())) {
        invalid_param(g, py::str("Cookie file not found: ") + loom::to_str(cookie_path));
    }
    py::object file_text = read_cookie_file(g, cookie_path);
    // The bounds run on the file's text as well as on inline text, because read_cookie_file caps
    // only the byte count and cannot see nesting.
    require_cookie_json_bounds(g, file_text);
    return loads(file_text);
}

py::list cookie_list(const loom::Scope& g, const py::object& text) {
    py::object decode_error = g.import_from("json", "JSONDecodeError");
    // Only JSONDecodeError becomes an invalid-parameter error carrying the decoder's message.
    // Other exceptions, including the file and bounds refusals raised inside, pass through
    // unchanged.
    loom::Outcome decoded = loom::try_call([&] { return decode_cookie_text(g, text); });
    decoded.reraise_unless(decode_error);
    if (decoded.failed()) {
        auto handling = decoded.handling();
        invalid_param(g, py::str("Cookie JSON is invalid: ") + decoded.message(), decoded.error());
    }
    py::object data = decoded.value();
    // A single object is wrapped into a one-element list. A decoded string, number or null is
    // refused.
    if (loom::is_dict(data)) {
        py::list wrapped;
        wrapped.append(data);
        return wrapped;
    }
    if (!loom::is_list(data)) {
        invalid_param(g, py::str("Cookie data must be a JSON object or array."));
    }
    return py::reinterpret_borrow<py::list>(data);
}

// The index in messages is zero-based. A field counts as missing when it is absent or falsy, so
// "value": "" is reported missing just like an absent value.
void check_cookie(const loom::Scope& g, std::size_t index, py::handle cookie) {
    py::str at = py::str("Cookie at index {}").format(index);
    if (!loom::is_dict(cookie)) {
        py::object type_name = py::type::of(cookie).attr("__name__");
        invalid_param(g, at + py::str(" must be a JSON object, got {}.").format(type_name));
    }
    py::list missing;
    for (py::handle field : g["_REQUIRED_COOKIE_FIELDS"]) {
        if (!loom::truthy(cookie.attr("get")(field))) {
            missing.append(field);
        }
    }
    if (!missing.empty()) {
        py::object names = py::str(", ").attr("join")(missing);
        invalid_param(g, at + py::str(" missing required fields: {}.").format(names));
    }
}

// Strips surrounding whitespace first so that " [..]" still counts as inline JSON. An empty array
// is refused before the per-cookie checks, and the first bad cookie stops the scan with its index.
py::object parse_cookie_input(loom::Scope g, py::object raw) {
    py::list cookies = cookie_list(g, raw.attr("strip")());
    if (cookies.empty()) {
        invalid_param(g, py::str("Cookie array must not be empty."));
    }
    std::size_t index = 0;
    for (py::handle cookie : cookies) {
        check_cookie(g, index++, cookie);
    }
    return cookies;
}
LOOM_DEF("_parse_cookie_input", parse_cookie_input, .params = {loom::arg("raw").ann("str")},
         .returns = "list[dict]",
         .doc = "Parse cookie input from inline JSON string or file path.");

}  // namespace
}  // namespace fleet
